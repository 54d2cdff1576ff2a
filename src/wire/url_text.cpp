#include "wire/url_text.hpp"

#include <algorithm>
#include <utility>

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

namespace {

// Where an authority ends: its path, query or fragment, or the end of a quoted address. Not "'":
// a user information may hold it unencoded, as the other sub-delimiters.
bool ends_authority(char c) {
  return c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
         static_cast<unsigned char>(c) <= 0x20;
}

bool ends_address(char c) {
  return c == '"' || c == '<' || c == '>' || static_cast<unsigned char>(c) <= 0x20;
}

// The text with its parts [first, last) replaced by "***", the parts in order.
class Hidden {
 public:
  explicit Hidden(std::string_view text) : text_(text) {}
  void hide(std::size_t first, std::size_t last) {
    if (done_ == 0) out_.reserve(text_.size());
    out_.append(text_.substr(done_, first - done_));
    out_ += "***";
    done_ = last;
  }
  std::string take() && {
    if (done_ == 0) return std::string(text_);
    out_.append(text_.substr(done_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t done_ = 0;  // text before this is in `out_`
};

}  // namespace

std::string hide_url_passwords(std::string_view text, TextEnd end_of_text) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t n = text.size();
  Hidden shown(text);
  // The address the last search for an "@" ran through, [.., address_end), and its last "@":
  // the next authority in the same address takes them as they are, so every byte is looked at a
  // bounded number of times.
  std::size_t address_end = 0;
  std::size_t address_at = npos;
  const auto look_ahead = [&](std::size_t start) {
    if (address_end > start) return;
    address_end = start;
    address_at = npos;
    for (; address_end < n && !ends_address(text[address_end]); ++address_end) {
      if (text[address_end] == '@') address_at = address_end;
    }
  };
  const bool cut = end_of_text == TextEnd::cut;
  const std::size_t last_at = cut ? text.rfind('@') : npos;
  std::size_t from = 0;
  for (;;) {
    const std::size_t mark = text.find("://", from);
    if (mark == npos) break;
    const std::size_t start = mark + 3;
    std::size_t end = start;
    while (end < n && !ends_authority(text[end])) ++end;
    // The next address may begin in this one's last byte: "http://http://u:p@h".
    from = end > start ? end - 1 : start;
    const std::string_view authority = text.substr(start, end - start);
    if (cut) look_ahead(start);
    if (cut && address_end == n) {
      // The text was cut inside this address: where its password ends cannot be told, so
      // nothing after its user name's ":" shows.
      if (const std::size_t colon = authority.find(':'); colon != npos) {
        shown.hide(start + colon + 1, n);
        break;
      }
      continue;  // no password here, but an address further on may hold one
    }
    std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == npos) continue;
    if (at == npos) {
      // "user:pass/word@host": a password with an unencoded "/", "?" or "#" ends the authority
      // early, leaving a port that is no number; it runs to the address's last "@" instead.
      if (authority.starts_with('[') ||
          authority.find_first_not_of("0123456789", colon + 1) == npos)
        continue;
      look_ahead(start);
      if (address_at == npos || address_at < end) {
        // Cut before its "@", the password may hold anything, a blank too.
        if (cut && (last_at == npos || last_at < start)) {
          shown.hide(start + colon + 1, n);
          break;
        }
        continue;
      }
      at = address_at - start;
    }
    shown.hide(start + colon + 1, start + at);
    from = std::max(from, start + at);
  }
  return std::move(shown).take();
}

std::string hide_address_password(std::string_view address, TextEnd end_of_text) {
  constexpr auto npos = std::string_view::npos;
  std::size_t start = 0;  // after the scheme's "://", when it has one
  if (has_url_scheme(address)) {
    const std::size_t mark = address.find(':');
    if (address.substr(mark).starts_with("://")) start = mark + 3;
  }
  const std::size_t colon = address.find(':', start);
  // The user information runs to the last "@", whatever it holds; with the text cut, no "@"
  // there can be trusted to be that one.
  const std::size_t at = end_of_text == TextEnd::cut ? address.size() : address.rfind('@');
  Hidden shown(address);
  if (colon != npos && at != npos && colon < at) shown.hide(colon + 1, at);
  return std::move(shown).take();
}

}  // namespace wire
