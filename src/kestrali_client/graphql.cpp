/*
 * Holds the GraphQL operation texts and turns plain values into request and error text. write_body
 * reaches a document through its operation type and passes it, with the variables already written
 * as JSON, to query_body, which joins the final request string. For answers, debug_text walks a
 * parsed error list, leaning on debug_option for parts that may be absent and on debug_json for
 * free-form extension values, all appending to one output string. body_preview cuts a raw answer
 * down to a bounded length. Nothing here keeps state between calls.
 */
#include "kestrali_client/graphql.hpp"

#include "wire/text_format.hpp"

namespace kestrali_client {

namespace documents {

// The extern declarations in graphql.hpp give these constants external linkage; without that
// include, a const at namespace scope would stay local to this translation unit. In graderConfig
// an answer carries just the fields of the fragment that fits, so __typename tells the reader
// which one came. Note that criteria is a plain field in JudgeConfigOutput but a selection of keys
// in PrebuiltConfigOutput.
const std::string_view kGetGrader = R"(query GetGrader($id: IdOrKey!, $project: IdOrKey!) {
    grader(id: $id, project: $project) {
        id
        key
        name
        graderType
        graderConfig {
            __typename
            ... on JudgeConfigOutput {
                model { key, corvaneUrl }
                criteria
                userTemplate
                systemTemplate
                examples {
                    input {
                        role
                        content
                    }
                    output
                    pass
                    reasoning
                }
            }
            ... on PrebuiltConfigOutput {
                model { key, corvaneUrl }
                criteria {
                    key
                }
            }
            ... on RemoteConfigOutput {
                url
                version
                description
            }
            ... on CustomConfigOutput {
                description
            }
            ... on FunctionConfigOutput {
                sourceCode
                description
            }
        }
    }
}
)";

const std::string_view kGetDataset = R"(query GetDataset($idOrKey: IdOrKey!, $project: IdOrKey!) {
    dataset(idOrKey: $idOrKey, project: $project) {
        id
        key
        name
        kind
        downloadUrl
    }
}
)";

// Unlike the other queries, this one takes no $project.
const std::string_view kGetModelConfig = R"(query GetModelConfig($idOrKey: IdOrKey!) {
    model(idOrKey: $idOrKey) {
        id
        key
        corvaneUrl
        computeConfig {
            tp
            maxSeqLen
            kvCacheLen
        }
        externalProviderData {
            provider
            extraParams
        }
    }
}
)";

const std::string_view kGetRecipe = R"(query GetRecipe($project: IdOrKey!, $idOrKey: IdOrKey!) {
    customRecipe(project: $project, idOrKey: $idOrKey) {
        id
        key
        name
        jsonSchema
        downloadUrl
    }
}
)";

// $id is a UUID! here, not an IdOrKey!, so an artifact cannot be asked for by key.
const std::string_view kGetArtifact = R"(query GetArtifact($project: IdOrKey!, $id: UUID!) {
    artifact(project: $project, id: $id) {
        id
        jobId
        kind
        metadata
        downloadUrl
    }
}
)";

// The name after "mutation" must equal UpdateJobProgress::kOperationName, and $jobId and $event
// must equal the field names in the descriptor of its Variables.
const std::string_view kUpdateJobProgress =
    R"(mutation UpdateJobProgress($jobId: UUID!, $event: JobProgressEventInput!) {
    updateJobProgress(jobId: $jobId, event: $event) {
        success
        message
    }
}
)";

}  // namespace documents

// Steps from lead byte to lead byte, so the cut falls between characters of valid UTF-8: 600
// two-byte characters give a preview of 500 characters, 1000 bytes long.
std::string body_preview(std::string_view text) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < 500) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of its sequence. A stray continuation byte (0x80 to 0xBF)
    // counts as one character of one byte, so the loop moves on through malformed text too.
    i += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    ++chars;
  }
  // A sequence cut off at the end can carry i past the text: a lone 0xE2 gives i = 3 for size 1,
  // and min brings it back to 1.
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::string query_body(std::string_view variables_json, std::string_view document,
                       std::string_view operation_name) {
  std::string out;
  // The fixed pieces and the quotes of both strings take 44 bytes; the other 20 are room for
  // escapes. A document with more line breaks than that makes the string grow, which costs only a
  // reallocation.
  out.reserve(variables_json.size() + document.size() + operation_name.size() + 64);
  out.append(R"({"variables":)");
  // Pasted in as it is, so it must be one complete JSON value; an empty view would make the body
  // invalid JSON.
  out.append(variables_json);
  out.append(R"(,"query":)");
  // The document spans several lines, and raw line breaks are not allowed inside a JSON string, so
  // it has to be escaped.
  wire::append_json_string(out, document);
  out.append(R"(,"operationName":)");
  wire::append_json_string(out, operation_name);
  out.push_back('}');
  return out;
}

namespace {

// Recurses into arrays and objects, so stack use follows the nesting depth. {"a":[1,null]} becomes
// Object {"a": Array [Number(1), Null]}. The cases cover each boost::json kind; there is no
// default to catch a new one.
void debug_json(std::string& out, const wire::Json& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("Null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "Bool(true)" : "Bool(false)");
      break;
    case boost::json::kind::int64:
      out.append("Number(");
      wire::append_int(out, v.get_int64());
      out.push_back(')');
      break;
    case boost::json::kind::uint64:
      out.append("Number(");
      wire::append_uint(out, v.get_uint64());
      out.push_back(')');
      break;
    case boost::json::kind::double_:
      out.append("Number(");
      wire::append_json_f64(out, v.get_double());
      out.push_back(')');
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      out.append("String(");
      wire::append_debug_string(out, {s.data(), s.size()});
      out.push_back(')');
      break;
    }
    case boost::json::kind::array: {
      out.append("Array [");
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.append(", ");
        first = false;
        debug_json(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.append("Object {");
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.append(", ");
        first = false;
        wire::append_debug_string(out, {m.key().data(), m.key().size()});
        out.append(": ");
        debug_json(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Writes "None" or wraps what inner appends in "Some(...)"; inner runs only when there is a value.
template <class T, class F>
void debug_option(std::string& out, const std::optional<T>& v, F&& inner) {
  if (!v) {
    out.append("None");
    return;
  }
  out.append("Some(");
  inner(*v);
  out.push_back(')');
}

}  // namespace

// An empty list gives "[]". A present but empty locations or path list prints as Some([]), which
// keeps it apart from None.
std::string debug_text(const std::vector<GraphQlError>& errors) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : errors) {
    if (!first) out.append(", ");
    first = false;
    out.append("Error { message: ");
    wire::append_debug_string(out, e.message);
    out.append(", locations: ");
    debug_option(out, e.locations, [&](const auto& locs) {
      out.push_back('[');
      for (std::size_t i = 0; i < locs.size(); ++i) {
        if (i) out.append(", ");
        out.append("Location { line: ");
        wire::append_int(out, locs[i].line);
        out.append(", column: ");
        wire::append_int(out, locs[i].column);
        out.append(" }");
      }
      out.push_back(']');
    });
    out.append(", path: ");
    debug_option(out, e.path, [&](const auto& path) {
      out.push_back('[');
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out.append(", ");
        wire::Codec<GraphQlPathFragment>::debug(out, path[i]);
      }
      out.push_back(']');
    });
    out.append(", extensions: ");
    debug_option(out, e.extensions, [&](const auto& map) {
      // The outer map opens with a bare brace, while objects nested in its values get the "Object"
      // prefix from debug_json: a code of "X" prints as Some({"code": String("X")}).
      out.push_back('{');
      bool first_entry = true;
      for (const auto& [k, v] : map) {
        if (!first_entry) out.append(", ");
        first_entry = false;
        wire::append_debug_string(out, k);
        out.append(": ");
        debug_json(out, v);
      }
      out.push_back('}');
    });
    out.append(" }");
  }
  out.push_back(']');
  return out;
}

}  // namespace kestrali_client
