/*
 * Gives a KestraliError its three readings: the full message, the verdict on whether the failure
 * is transient, and a short label. Each reading looks only at the variant held in `value` and
 * leaves the error unchanged. The variants that carry an HTTP status keep it as text, so the
 * verdict parses the number at its front and compares it with a short list, while messages and
 * labels print the text whole. An HttpError is judged by its timeout and connect tests instead.
 */
#include "kestrali_client/error.hpp"

#include <fmt/format.h>

#include "wire/uuid.hpp"

namespace kestrali_client {
namespace {

// Returns null for a code outside the table, such as 103 or 599, so a caller has to test the
// result before formatting it. The phrases end up in error messages; changing a spelling here
// changes those texts.
const char* reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

// Covers the Unicode White_Space characters, not just the ASCII ones: tab through carriage return
// is one range, and the zero-width space U+200B is not included.
bool is_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 character at `i` (a broken sequence counts as one non-space byte).
char32_t next_char(std::string_view s, std::size_t& i) {
  // `i` must be below the size, which both loops of status_of test first. The cast keeps bytes
  // above 0x7F from becoming negative where char is signed.
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length. It is at least 1, so `i` advances on every call and
  // the loops that use it end.
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text falls back to one byte; otherwise the loop below
  // would read past the view.
  if (i + len > s.size()) len = 1;
  // The mask strips the length bits of the lead byte: for three bytes it is 0xFF >> 4 = 0x0F. E2
  // 80 83 thus gives 0x2, then 0x80, then 0x2003, which is_space accepts.
  char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The numeric status at the front of a status text ("503 Service Unavailable").
bool status_of(std::string_view text, std::uint16_t& out) {
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    // `j` runs ahead and `i` follows only past a space, so `i` stops at the start of the first
    // word.
    std::size_t j = i;
    if (!is_space(next_char(text, j))) break;
    i = j;
  }
  start = i;
  while (i < text.size()) {
    std::size_t j = i;
    if (is_space(next_char(text, j))) break;
    i = j;
  }
  std::string_view word = text.substr(start, i - start);
  // One plus sign is allowed: "+503" gives 503, while "++503" fails the digit test on its second
  // sign.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return false;
  std::uint32_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so `v` cannot overflow: it enters a round at 65535 at most and
    // reaches no more than 655359. "503" passes as 5, 50, 503; "70000" is refused at its last
    // digit.
    if (v > 65535) return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool transient_status(std::string_view text) {
  std::uint16_t s = 0;
  if (!status_of(text, s)) return false;
  // 500 is not in the list, so a plain internal server error is not transient. A text without a
  // leading number has already been answered with false.
  return s == 408 || s == 429 || s == 502 || s == 503 || s == 504;
}

bool transient_http(const HttpError& e) {
  return e.is_timeout() || e.is_connect();
}

std::string http_summary(const HttpError& e) {
  // The timeout test comes first, so an error for which both tests hold is labelled a timeout.
  if (e.is_timeout()) return "request timeout";
  if (e.is_connect()) return "connection error";
  return "network error";
}

}  // namespace

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  // Pads to three digits, so 7 becomes "007 <unknown status code>". The space after the number
  // ends the word that status_of parses.
  return fmt::format("{:03} {}", status, phrase ? phrase : "<unknown status code>");
}

std::string KestraliError::to_string() const {
  // One overload per alternative of `value`: std::visit does not compile if a new variant is added
  // without its message here.
  struct Visitor {
    std::string operator()(const Http& e) const { return "HTTP error: " + e.error.description; }
    std::string operator()(const HttpMiddleware& e) const {
      if (const auto* h = std::get_if<HttpError>(&e.error))
        return "HTTP middleware error: " + h->description;
      // The inner variant has two alternatives, so once HttpError is ruled out this is the one
      // left.
      return "HTTP middleware error: " + std::get<MiddlewareError>(e.error).text;
    }
    std::string operator()(const Json& e) const { return "JSON error: " + e.text; }
    std::string operator()(const Io& e) const { return "IO error: " + e.text; }
    std::string operator()(const UrlParse& e) const { return "URL parse error: " + e.text; }
    std::string operator()(const FileTooSmall& e) const {
      return fmt::format("File too small for chunked upload: {} bytes (minimum: {} bytes)", e.size,
                         e.minimum);
    }
    std::string operator()(const FileTooLarge& e) const {
      return fmt::format("File too large: {} bytes exceeds maximum {} bytes", e.size, e.maximum);
    }
    std::string operator()(const GraphQL& e) const {
      return "GraphQL errors: " + debug_text(e.errors);
    }
    std::string operator()(const NoData&) const { return "No data returned from GraphQL"; }
    std::string operator()(const JobNotFound& e) const {
      return "Job not found: " + wire::to_string(e.id);
    }
    std::string operator()(const ChunkedUploadInit& e) const {
      return fmt::format("Failed to initialize chunked upload: {} - {}", e.status, e.body);
    }
    std::string operator()(const ChunkedUploadPart& e) const {
      return fmt::format("Failed to upload part {}: {} - {}", e.part_number, e.status, e.body);
    }
    std::string operator()(const CreateDataset& e) const {
      return "Failed to create dataset: " + e.text;
    }
    std::string operator()(const HttpStatus& e) const {
      return fmt::format("HTTP status error: {} - {}", e.status, e.body);
    }
    std::string operator()(const JsonParse& e) const {
      return fmt::format("Failed to parse JSON response: {}. Body preview: {}", e.error, e.preview);
    }
  };
  return std::visit(Visitor{}, value);
}

// Variants without a branch here, among them GraphQL, JsonParse and the file size errors, count as
// permanent. A MiddlewareError does too, because `h` is then null.
bool KestraliError::is_retryable() const {
  if (const auto* e = get_if<Http>()) return transient_http(e->error);
  if (const auto* e = get_if<HttpMiddleware>()) {
    const auto* h = std::get_if<HttpError>(&e->error);
    return h && transient_http(*h);
  }
  if (const auto* e = get_if<ChunkedUploadInit>()) return transient_status(e->status);
  if (const auto* e = get_if<ChunkedUploadPart>()) return transient_status(e->status);
  if (const auto* e = get_if<HttpStatus>()) return transient_status(e->status);
  return false;
}

// Leaves out the response body that to_string includes: a failed part 3 reads "chunked upload part
// 3: HTTP 503 Service Unavailable". Variants without a label of their own fall back to the full
// message.
std::string KestraliError::retryable_summary() const {
  if (const auto* e = get_if<Http>()) return http_summary(e->error);
  if (const auto* e = get_if<HttpMiddleware>()) {
    if (const auto* h = std::get_if<HttpError>(&e->error)) return http_summary(*h);
    return "middleware error: " + std::get<MiddlewareError>(e->error).text;
  }
  if (const auto* e = get_if<ChunkedUploadInit>()) return "chunked upload init: HTTP " + e->status;
  if (const auto* e = get_if<ChunkedUploadPart>())
    return fmt::format("chunked upload part {}: HTTP {}", e->part_number, e->status);
  if (const auto* e = get_if<HttpStatus>()) return "HTTP " + e->status;
  return to_string();
}

}  // namespace kestrali_client
