/*
 * Joins generated text, unpacks a serialized conversation, and builds the wrong-kind message and
 * the short count texts that stand in for long lists in debug output.
 */
#include "ostrelin_shared/responses/response.hpp"

namespace ostrelin_shared::responses {

std::string GenerateResponse::text() const {
  std::string out;
  // Selection is by index, so a Reasoning string is skipped although its type is the same: Text
  // "a", Reasoning "b", Text "c" gives "ac".
  for (const auto& f : fragments)
    if (const auto* t = f.get<GenerateResponseFragment::kText>()) out.append(*t);
  return out;
}

std::tuple<std::vector<std::uint32_t>, std::vector<PositionedPatch>, std::vector<float>>
SerializedThread::into_parts() && {
  // Patches come before weights here, unlike the member order.
  return {std::move(tokens), std::move(image_patches), std::move(weights)};
}

std::string wrong_response_kind_message(std::string_view request_debug, const Response& reply) {
  std::string out = "did not receive the expected response type ";
  out.append(request_debug);
  out.append(" Ok(");
  wire::Codec<Response>::debug(out, reply);
  out.push_back(')');
  return out;
}

void debug_token_count(std::string& out, const std::vector<std::uint32_t>& tokens) {
  wire::append_uint(out, tokens.size());
  out.append(" tokens");
}

void debug_patch_count(std::string& out, const std::vector<ImagePatch>& patches) {
  wire::append_uint(out, patches.size());
  out.append(" image patches");
}

}  // namespace ostrelin_shared::responses
