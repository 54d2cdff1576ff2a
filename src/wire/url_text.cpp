#include "wire/url_text.hpp"

namespace wire {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool has_url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const char ch = static_cast<char>(c);
    if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string hide_url_passwords(std::string_view text) {
  // Where an authority ends: its path, query or fragment, or the end of a quoted address. Not
  // "'": a user information may hold it unencoded, as the other sub-delimiters.
  const auto ends_authority = [](char c) {
    return c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
           static_cast<unsigned char>(c) <= 0x20;
  };
  const auto ends_address = [](char c) {
    return c == '"' || c == '<' || c == '>' || static_cast<unsigned char>(c) <= 0x20;
  };
  std::string out;
  std::size_t done = 0;  // text before this is in `out`
  std::size_t from = 0;
  for (;;) {
    const std::size_t mark = text.find("://", from);
    if (mark == std::string_view::npos) break;
    const std::size_t start = mark + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    from = end > start ? end : start;
    // The user information runs to the authority's last "@"; its password from its first ":".
    const std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = authority.substr(0, at).find(':');
    if (at == std::string_view::npos) {
      // "user:pass/word@host": a password with an unencoded "/", "?" or "#" ends the authority
      // early, leaving a port that is no number; it runs to the address's last "@" instead.
      if (colon == std::string_view::npos || authority.starts_with('[') ||
          authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos)
        continue;
      std::size_t far = end;
      while (far < text.size() && !ends_address(text[far])) ++far;
      at = text.substr(start, far - start).rfind('@');
      if (at == std::string_view::npos || at < end - start) continue;
      from = start + at;
    }
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out += "***";
    done = start + at;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace wire
