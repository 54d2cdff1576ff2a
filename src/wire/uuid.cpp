#include "wire/uuid.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace wire {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex_run(std::string_view s, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < s.size() + 1 && i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<Uuid> try_parse(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  Uuid u;
  if (s.size() == 32) {
    if (!parse_hex_run(s, u.bytes.data())) return std::nullopt;
    return u;
  }
  if (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-') {
    char hex[32];
    std::size_t n = 0;
    for (char c : s)
      if (c != '-') hex[n++] = c;
    if (n != 32 || !parse_hex_run({hex, 32}, u.bytes.data())) return std::nullopt;
    return u;
  }
  return std::nullopt;
}

// Explains why `input` is not a UUID, in the parser's fixed descriptions.
std::string explain(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2), offset = 1, simple = false;
  } else if (body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9), offset = 9, simple = false;
  }
  int hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      // Show the whole character the fault starts with.
      std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          body.substr(i, n), i + offset + 1);
    }
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(c), i + offset + 1);
    }
    ++i;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       input.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t lens[5] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 4; ++g) {
    if (bounds[g] != starts[g + 1] - 1) {
      std::size_t len = bounds[g] >= starts[g] ? bounds[g] - starts[g] : 0;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, lens[g],
                         len);
    }
  }
  std::size_t last = body.size() >= starts[4] ? body.size() - starts[4] : 0;
  if (last != lens[4])
    return fmt::format("invalid group length in group 4: expected 12, found {}", last);
  return "failed to parse a UUID";
}

}  // namespace

Result<Uuid, std::string> parse_uuid(std::string_view text) {
  if (auto u = try_parse(text)) return *u;
  return unexpected(explain(text));
}

void append_uuid(std::string& out, const Uuid& u) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[u.bytes[i] >> 4]);
    out.push_back(hex[u.bytes[i] & 15]);
  }
}

std::string to_string(const Uuid& u) {
  std::string s;
  s.reserve(36);
  append_uuid(s, u);
  return s;
}

Uuid uuid_v4() {
  Uuid u;
  RAND_bytes(u.bytes.data(), 16);
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

Uuid uuid_v7() {
  // 48-bit milliseconds followed by a 12-bit counter seeded randomly each millisecond keep
  // ids from one process strictly increasing.
  static std::mutex mu;
  // A thread that held it at a fork is absent in the child: the child's copy starts unlocked.
  [[maybe_unused]] static const int fork_reset =
      pthread_atfork(nullptr, nullptr, [] { new (&mu) std::mutex(); });
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;
  Uuid u;
  RAND_bytes(u.bytes.data(), 16);
  std::uint64_t ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::uint16_t seq;
  {
    std::lock_guard lock(mu);
    if (ms <= last_ms) {
      ms = last_ms;
      if (++counter > 0x0FFF) {  // counter exhausted: borrow the next millisecond
        ms = ++last_ms;
        counter = 0;
      }
    } else {
      last_ms = ms;
      counter = static_cast<std::uint16_t>((u.bytes[6] << 8 | u.bytes[7]) & 0x07FF);
    }
    seq = counter;
  }
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (seq >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(seq & 0xFF);
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

}  // namespace wire
