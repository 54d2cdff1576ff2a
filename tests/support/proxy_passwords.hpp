// Proxy settings with a password, in the forms a user may write them, for the tests that check
// no error text shows any of it: the passwords run from a few bytes to past a typical buffer's
// size, each with one of the bytes that end an address or its authority somewhere in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane_testing {

struct ProxySetting {
  std::string value;     // as in http_proxy: "pu:<password>@host..."
  std::string password;  // as written there
};

inline std::vector<ProxySetting> proxy_settings_with_passwords() {
  // Forms that cannot be read as an address, an unsupported scheme, and ones that can be read
  // and fail to connect.
  static constexpr std::string_view kForms[] = {
      "pu:{}@[bad",    "http://pu:{}@[bad", "socks5h://pu:{}@[bad",      "socks9://pu:{}@h",
      "pu:{}@h:99999", "pu:{}@127.0.0.1:1", "https://pu:{}@127.0.0.1:1",
  };
  static constexpr std::string_view kInside[] = {"",  "@", "/",   "?", "#",
                                                 "'", " ", "%40", ":", "\""};
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz";
  std::vector<ProxySetting> settings;
  unsigned seed = 1;
  for (const std::size_t size : {6, 40, 200, 226, 240, 300, 1000}) {
    for (const std::string_view inside : kInside) {
      std::string password;
      while (password.size() < size) {
        seed = seed * 1103515245u + 12345u;
        password.push_back(kLetters[(seed >> 16) % kLetters.size()]);
      }
      password.insert(size / 3, inside);
      for (const std::string_view form : kForms) {
        const std::size_t at = form.find("{}");
        settings.push_back(
            {std::string(form.substr(0, at)) + password + std::string(form.substr(at + 2)),
             password});
      }
    }
  }
  return settings;
}

// The first part of the password the text shows: a run of 8 of its bytes (all of it when
// shorter). Empty when none.
inline std::string shown_part(std::string_view text, std::string_view password) {
  const std::size_t run = std::min<std::size_t>(8, password.size());
  for (std::size_t i = 0; i + run <= password.size(); ++i) {
    if (text.find(password.substr(i, run)) != std::string_view::npos)
      return std::string(password.substr(i, run));
  }
  return {};
}

}  // namespace corvane_testing
