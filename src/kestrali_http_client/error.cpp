/*
 * Renders an `Error` as one line of debug text by visiting its variant. The visitor has one
 * overload per alternative, so adding an alternative without an overload here fails to compile.
 * Strings and numbers go through the `wire` helpers, which append to a buffer; the two local
 * wrappers turn that into values usable as format arguments.
 */
#include "kestrali_http_client/error.hpp"

#include <fmt/format.h>

#include "wire/text_format.hpp"

namespace kestrali_http_client::error {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  wire::append_debug_string(out, s);
  return out;
}

std::string float_text(double v) {
  std::string out;
  wire::append_debug_f64(out, v);
  return out;
}

}  // namespace

std::string Error::debug() const {
  struct Visitor {
    std::string operator()(const CertificateLoad& e) const {
      return fmt::format("CertificateLoad {{ path: {}, source: {} }}", quoted(e.path),
                         quoted(e.source));
    }
    std::string operator()(const ClientBuild& e) const {
      return fmt::format("ClientBuild({})", quoted(e.description));
    }
    std::string operator()(const Config& e) const {
      // The nested `ConfigError` is printed under the name `Error`, not its C++ type name.
      return fmt::format("Config(Error {{ kind: {}, path: {}, source: {} }})", quoted(e.error.kind),
                         quoted(e.error.path), quoted(e.error.source));
    }
    std::string operator()(const Validation& e) const {
      std::string fields;
      // The separator goes in only once something has been written, so no errors give an empty
      // `{}` and two are joined by ", ".
      for (const auto& f : e.errors.http_client) {
        if (!fields.empty()) fields += ", ";
        fields += fmt::format(
            "{}: Field([ValidationError {{ code: {}, message: None, params: {{\"exclusive_min\": "
            "Number({}), \"value\": Number({})}} }}])",
            quoted(f.key), quoted(f.code), float_text(f.exclusive_min),
            float_text(static_cast<double>(f.value)));
      }
      // Doubled braces are fmt's escape for literal ones: `{{{}}}` prints the collected fields
      // between one pair of braces.
      return fmt::format(
          "Validation(ValidationErrors({{\"http_client\": Struct(ValidationErrors({{{}}}))}}))",
          fields);
    }
    std::string operator()(const TlsConfig& e) const {
      return fmt::format("TlsConfig({})", quoted(e.text));
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace kestrali_http_client::error
