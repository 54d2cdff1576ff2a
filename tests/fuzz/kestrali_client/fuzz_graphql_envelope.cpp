// Control-plane answers are untrusted: every operation's envelope reader returns a record or an
// error text, never crashes, and a failure always names its position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrali_client/grader.hpp"
#include "kestrali_client/job_progress.hpp"
#include "kestrali_client/queries.hpp"
#include "kestrali_http_client/text.hpp"

namespace {

template <class Op>
void read(std::string_view text) {
  auto r = kestrali_client::read_envelope<Op>(text);
  if (!r && r.error().empty()) std::abort();
  if (r && r->errors) (void)kestrali_client::debug_text(*r->errors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read<kestrali_client::GetGrader>(text);
  read<kestrali_client::GetDataset>(text);
  read<kestrali_client::GetModelConfig>(text);
  read<kestrali_client::GetRecipe>(text);
  read<kestrali_client::GetArtifact>(text);
  read<kestrali_client::UpdateJobProgress>(text);
  (void)kestrali_http_client::utf8_lossy(text);
  (void)kestrali_client::body_preview(text);
  return 0;
}
