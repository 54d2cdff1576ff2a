// Whatever surrounds an address and whatever its password holds, no byte of the password shows
// once hidden: in a text whole or cut anywhere, in a proxy setting whole or cut. Every other
// byte of the password is one no other part of the input holds (0x80 and above), so two of its
// bytes shown in a row show such a byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/url_text.hpp"

namespace {

void expect_hidden(const std::string& shown) {
  for (const char c : shown) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
}

// Each byte of `in` as one of `set`.
std::string mapped(std::string_view in, std::string_view set) {
  std::string out;
  for (const unsigned char c : in) out.push_back(set[c % set.size()]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields: settings, text before, user, password, host, text after; separated by 0 bytes.
  std::vector<std::string_view> fields;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (fields.size() < 5) {
    const std::size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) return 0;
    fields.push_back(rest.substr(0, zero));
    rest.remove_prefix(zero + 1);
  }
  fields.push_back(rest);
  const std::string_view settings = fields[0];
  if (settings.size() < 3) return 0;
  const auto ascii = [](std::string_view in) {
    std::string out(in);
    for (char& c : out) c = static_cast<char>(c & 0x7F);
    return out;
  };
  const std::string before = ascii(fields[1]);
  const std::string after = ascii(fields[5]);
  const std::string user = mapped(fields[2], "abcXYZ019._~-!$&'()*+,;=%");
  const std::string host = mapped(fields[4], "abc019.-:[]");
  static constexpr std::string_view kSchemes[] = {"", "http://", "socks5h://", "x://"};
  const std::string_view scheme = kSchemes[static_cast<unsigned char>(settings[0]) % 4];
  // In running text a password may hold "@" or the bytes that end an authority, not both (what
  // follows "u:p@q/" is a host and a path there), and no blank, quote or angle bracket (they end
  // an address). As a setting, anything.
  const bool running_text = (settings[1] & 1) != 0;
  const std::string_view inside = !running_text     ? std::string_view("@/?#\\:' \"<>%*\t")
                                  : settings[1] & 2 ? std::string_view("@:'%*!;=")
                                                    : std::string_view("/?#\\:'%*!;=");
  std::string password;
  for (std::size_t i = 0; i < fields[3].size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(fields[3][i]);
    password.push_back(i % 2 == 0 ? static_cast<char>(c | 0x80) : inside[c % inside.size()]);
  }
  const std::string address = user + ":" + password + "@" + host;

  if (running_text) {
    const std::string text =
        before + std::string(scheme.empty() ? "http://" : scheme) + address + after;
    expect_hidden(wire::hide_url_passwords(text));
    const std::size_t cut = static_cast<unsigned char>(settings[2]) * 257u % (text.size() + 1);
    expect_hidden(
        wire::hide_url_passwords(std::string_view(text).substr(0, cut), wire::TextEnd::cut));
  } else {
    const std::string proxy = std::string(scheme) + address + after;
    expect_hidden(wire::hide_address_password(proxy));
    const std::size_t cut = static_cast<unsigned char>(settings[2]) * 257u % (proxy.size() + 1);
    expect_hidden(
        wire::hide_address_password(std::string_view(proxy).substr(0, cut), wire::TextEnd::cut));
  }
  return 0;
}
