/*
 * Converts turn fragments to and from JSON dictionaries and builds turns out of them. On the way
 * in, the "type" key picks the branch, a DictReader collects that branch's fields, and finish
 * turns either the fragment or the first recorded error into the result. Failures travel as text
 * in the result. Image fragments also pass through an encoder on the way out and the given loader
 * on the way in.
 */
#include "ostrelin_shared/requests/turn.hpp"

#include <boost/json/string.hpp>

#include "ostrelin_shared/utils/image_utils.hpp"

namespace ostrelin_shared::requests {
namespace {

using Fragment = TurnContentFragment;
using FragmentResult = wire::Result<Fragment, std::string>;

// Looks up keys of one dictionary in the order the fragment needs them, remembering the
// first failure so the caller reports exactly one.
class DictReader {
 public:
  // Keeps a reference, so the dictionary must outlive the reader.
  explicit DictReader(const boost::json::object& dict) : dict_(dict) {}

  // On failure the empty string is just a placeholder, so callers must check failed() before using
  // the value. A key that is present with an empty string is accepted.
  std::string required(std::string_view key) {
    if (auto v = lookup(key)) return std::move(*v);
    if (error_.empty()) error_ = std::string(key) + " field is required";
    return {};
  }
  std::optional<std::string> optional(std::string_view key) { return lookup(key); }

  bool failed() const { return !error_.empty(); }
  // Moves the error out, so failed() means nothing afterwards; callers return at once.
  std::string take_error() { return std::move(error_); }

 private:
  std::optional<std::string> lookup(std::string_view key) {
    const auto* v = dict_.if_contains(key);
    if (!v) return std::nullopt;
    // The explicit size keeps any NUL characters inside the text.
    if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
    // Python callers pass str values only; anything else gets its own clear text.
    if (error_.empty()) error_ = std::string(key) + " field must be a string";
    // An empty string instead of nullopt marks the key as present. A null value lands here too, so
    // an optional key set to null is an error, not an absence.
    return std::string();
  }

  const boost::json::object& dict_;
  std::string error_;
};

// The fragment may hold placeholder strings when a lookup failed, which is why the error is tested
// first and the fragment dropped.
FragmentResult finish(DictReader& d, Fragment f) {
  if (d.failed()) return wire::unexpected(d.take_error());
  return f;
}

}  // namespace

wire::Result<boost::json::object, std::string> TurnContentFragment::to_dict() const {
  boost::json::object d;
  switch (kind()) {
    case kText:
      d["type"] = "text";
      d["text"] = *get<kText>();
      break;
    case kImage: {
      auto url = utils::image_utils::image_to_inlined_string(*get<kImage>());
      if (!url) return wire::unexpected(url.error().message());
      d["type"] = "image";
      d["url"] = *url;
      break;
    }
    case kStructuredOutput: {
      const auto& s = *get<kStructuredOutput>();
      d["type"] = "structured_output";
      d["raw_text"] = s.raw_text;
      d["parsed_json"] = s.parsed_json;
      d["schema"] = s.schema;
      break;
    }
    case kReasoning:
      d["type"] = "reasoning";
      d["text"] = *get<kReasoning>();
      break;
    case kFunctionCall: {
      const auto& c = *get<kFunctionCall>();
      d["type"] = "function_call";
      d["call_id"] = c.call_id;
      d["name"] = c.name;
      d["arguments"] = c.arguments;
      break;
    }
    case kToolResponse: {
      const auto& t = *get<kToolResponse>();
      d["type"] = "tool_response";
      // The key is left out when there is no id, since from_dict would reject a null.
      if (t.call_id) d["call_id"] = *t.call_id;
      d["content"] = t.content;
      break;
    }
  }
  return d;
}

// Fields are read in a fixed order, which decides the error reported: a function_call with a
// numeric call_id and no name yields "call_id field must be a string". Keys the branch does not
// ask for are ignored.
FragmentResult TurnContentFragment::from_dict(const boost::json::object& dict,
                                              const ImageLoader& load) {
  DictReader d(dict);
  const auto type = d.optional("type");
  // Must come before the test for a missing type: a non-string type comes back as an empty string
  // and would otherwise be reported as an invalid fragment type.
  if (d.failed()) return wire::unexpected(d.take_error());
  if (!type) return wire::unexpected(std::string("type field is required"));
  if (*type == "text") {
    auto text = d.required("text");
    return finish(d, Fragment::text(std::move(text)));
  }
  if (*type == "image") {
    auto url = d.required("url");
    // Checked before loading so that the loader never runs on the placeholder of a missing url.
    if (d.failed()) return wire::unexpected(d.take_error());
    auto image = load(url);
    if (!image) return wire::unexpected("error embedding image: " + image.error().message());
    return Fragment::image(std::move(image).value());
  }
  if (*type == "reasoning") {
    auto text = d.required("text");
    return finish(d, Fragment::reasoning(std::move(text)));
  }
  if (*type == "function_call") {
    auto call_id = d.required("call_id");
    auto name = d.required("name");
    auto arguments = d.required("arguments");
    return finish(
        d, Fragment::function_call(std::move(call_id), std::move(name), std::move(arguments)));
  }
  if (*type == "tool_response") {
    auto call_id = d.optional("call_id");
    auto content = d.required("content");
    return finish(d, Fragment::tool_response(std::move(call_id), std::move(content)));
  }
  if (*type == "structured_output") {
    auto raw_text = d.required("raw_text");
    auto parsed_json = d.required("parsed_json");
    auto schema = d.required("schema");
    return finish(d, Fragment::structured_output(std::move(raw_text), std::move(parsed_json),
                                                 std::move(schema)));
  }
  return wire::unexpected("invalid fragment type: " + *type);
}

Turn Turn::new_(std::string role, std::string text) {
  Turn t{std::move(role), {}};
  t.content.push_back(TurnContentFragment::text(std::move(text)));
  return t;
}

Turn Turn::tool(std::string content, std::optional<std::string> call_id) {
  Turn t{"tool", {}};
  // The argument order is reversed here: tool_response takes the id first, then the content.
  t.content.push_back(TurnContentFragment::tool_response(std::move(call_id), std::move(content)));
  return t;
}

// An empty array gives a turn without content. On failure the fragments built so far are discarded
// with the local turn.
wire::Result<Turn, std::string> Turn::new_from_fragments(std::string role,
                                                         const boost::json::array& dicts,
                                                         const ImageLoader& load) {
  Turn t{std::move(role), {}};
  t.content.reserve(dicts.size());
  for (const auto& item : dicts) {
    const auto* dict = item.if_object();
    if (!dict) return wire::unexpected(std::string("fragment must be a dictionary"));
    auto f = TurnContentFragment::from_dict(*dict, load);
    if (!f) return wire::unexpected(std::move(f).error());
    t.content.push_back(std::move(f).value());
  }
  return t;
}

// Leaves image_patches and fragment_ranges empty, so readers cannot count on a range for these
// tokens.
TokenizedTurn TokenizedTurn::assistant(std::vector<std::uint32_t> tokens) {
  return TokenizedTurn{"assistant", std::move(tokens), {}, {}};
}

}  // namespace ostrelin_shared::requests
