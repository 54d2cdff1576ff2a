// Error messages, the transient-failure test, retry summaries and the back-off sequence.
#include <gtest/gtest.h>

#include "kestrali_client/client.hpp"
#include "rt/runtime.hpp"
#include "support/control_plane_sim.hpp"
#include "support/log_capture.hpp"
#include "wire/uuid.hpp"

namespace kc = kestrali_client;
using kestrali_http_client::HttpError;
using KE = kc::KestraliError;

// Each case pairs an error with the exact text it must give, so changing the wording of a message
// means changing its row here too.
TEST(KestraliError, Messages) {
  // The literal is upper case on purpose of contrast: the expected JobNotFound text holds the same
  // digits in lower case. The dereference is unchecked and needs a literal that parses.
  const auto id = *wire::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  struct Case {
    KE error;
    const char* text;
  };
  // Both size errors take the actual size first and the limit second, so FileTooSmall{3, 5} reads
  // as 3 bytes against a minimum of 5. An empty body still leaves the separator in place, as in
  // "404 Not Found - ".
  Case cases[] = {
      {KE::Http{HttpError{HttpError::Kind::body, "body broke"}}, "HTTP error: body broke"},
      {KE::HttpMiddleware{HttpError{HttpError::Kind::connect, "refused"}},
       "HTTP middleware error: refused"},
      {KE::HttpMiddleware{kc::MiddlewareError{"mw"}}, "HTTP middleware error: mw"},
      {KE::Json{"j"}, "JSON error: j"},
      {KE::Io{"disk"}, "IO error: disk"},
      {KE::UrlParse{"bad"}, "URL parse error: bad"},
      {KE::FileTooSmall{3, 5}, "File too small for chunked upload: 3 bytes (minimum: 5 bytes)"},
      {KE::FileTooLarge{9, 8}, "File too large: 9 bytes exceeds maximum 8 bytes"},
      {KE::GraphQL{}, "GraphQL errors: []"},
      {KE::NoData{}, "No data returned from GraphQL"},
      {KE::JobNotFound{id}, "Job not found: 67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {KE::ChunkedUploadInit{"503 Service Unavailable", "busy"},
       "Failed to initialize chunked upload: 503 Service Unavailable - busy"},
      {KE::ChunkedUploadPart{"404 Not Found", "", 3}, "Failed to upload part 3: 404 Not Found - "},
      {KE::CreateDataset{"x"}, "Failed to create dataset: x"},
      {KE::HttpStatus{"418 I'm a teapot", "b"}, "HTTP status error: 418 I'm a teapot - b"},
      {KE::JsonParse{"eof", "<ht"}, "Failed to parse JSON response: eof. Body preview: <ht"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The text is the number followed by its standard reason. A number without one, such as 599,
  // keeps the number and gets a placeholder.
  EXPECT_EQ(kc::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(kc::status_text(599), "599 <unknown status code>");
}

TEST(KestraliError, RetryableAndSummary) {
  // These statuses count as transient, and the answer is the same for a plain status error and for
  // a failed upload start.
  for (long s : {408, 429, 502, 503, 504}) {
    EXPECT_TRUE(KE(KE::HttpStatus{kc::status_text(s), ""}).is_retryable()) << s;
    EXPECT_TRUE(KE(KE::ChunkedUploadInit{kc::status_text(s), ""}).is_retryable()) << s;
  }
  // A 5xx status is not enough by itself: 500 and 501 stay final while 502 to 504 are retried.
  for (long s : {500, 501, 404, 400, 200}) {
    EXPECT_FALSE(KE(KE::HttpStatus{kc::status_text(s), ""}).is_retryable()) << s;
  }
  // The number is read back from the text's first word.
  EXPECT_TRUE(KE(KE::HttpStatus{" +503 x", ""}).is_retryable());
  // Text that yields no number is not retryable. "503x" fails because the whole first word must be
  // a number; reading only its leading digits would wrongly give 503.
  EXPECT_FALSE(KE(KE::HttpStatus{"", ""}).is_retryable());
  EXPECT_FALSE(KE(KE::HttpStatus{"70000 x", ""}).is_retryable());
  EXPECT_FALSE(KE(KE::HttpStatus{"503x", ""}).is_retryable());

  // For transport errors the kind decides. A timeout may be retried, but a failure while handling
  // the body may not, and neither may a middleware's own error.
  EXPECT_TRUE(KE(KE::Http{HttpError{HttpError::Kind::timeout, ""}}).is_retryable());
  EXPECT_FALSE(KE(KE::Http{HttpError{HttpError::Kind::body, ""}}).is_retryable());
  EXPECT_FALSE(KE(KE::HttpMiddleware{kc::MiddlewareError{"m"}}).is_retryable());
  EXPECT_FALSE(KE(KE::JsonParse{"", ""}).is_retryable());
  EXPECT_FALSE(KE(KE::NoData{}).is_retryable());

  // The summary names the kind of transport failure and comes out the same whether the error
  // arrived through Http or HttpMiddleware.
  EXPECT_EQ(KE(KE::HttpMiddleware{HttpError{HttpError::Kind::timeout, ""}}).retryable_summary(),
            "request timeout");
  EXPECT_EQ(KE(KE::Http{HttpError{HttpError::Kind::connect, ""}}).retryable_summary(),
            "connection error");
  EXPECT_EQ(KE(KE::Http{HttpError{HttpError::Kind::body, ""}}).retryable_summary(),
            "network error");
  // A middleware's own error has no kind to name, so its message is carried into the summary.
  EXPECT_EQ(KE(KE::HttpMiddleware{kc::MiddlewareError{"m"}}).retryable_summary(),
            "middleware error: m");
  // Upload summaries add the step, and for a part its number, before the status. A plain
  // HttpStatus has just the "HTTP" prefix.
  EXPECT_EQ(KE(KE::ChunkedUploadPart{kc::status_text(503), "", 3}).retryable_summary(),
            "chunked upload part 3: HTTP 503 Service Unavailable");
  EXPECT_EQ(KE(KE::ChunkedUploadInit{kc::status_text(429), ""}).retryable_summary(),
            "chunked upload init: HTTP 429 Too Many Requests");
  EXPECT_EQ(KE(KE::HttpStatus{kc::status_text(502), ""}).retryable_summary(),
            "HTTP 502 Bad Gateway");
  // Errors without a special summary fall back to the same text as to_string().
  EXPECT_EQ(KE(KE::NoData{}).retryable_summary(), "No data returned from GraphQL");
}

namespace {

// Collects the delays until next() returns an empty optional, so the length of the result is the
// number of retries the policy grants.
std::vector<std::string> delays(kc::RetryPolicy policy) {
  kc::Backoff b(policy);
  std::vector<std::string> out;
  while (auto d = b.next()) out.push_back(wire::debug_text(*d));
  return out;
}

}  // namespace

TEST(Backoff, Sequences) {
  // The policy holds the first delay, the cap and the number of retries, with each time given as
  // seconds and nanoseconds.
  EXPECT_EQ(delays({{1, 0}, {30, 0}, 5}),
            (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s"}));
  // After 16s the doubled value would be 32s, so the cap of 30s applies from there on.
  EXPECT_EQ(delays({{1, 0}, {30, 0}, 7}),
            (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  // The cap limits the doubled delays but not the first one: 10s is handed out although the cap is
  // 5s, and the later delays drop to 5s.
  EXPECT_EQ(delays({{10, 0}, {5, 0}, 3}), (std::vector<std::string>{"10s", "5s", "5s"}));
  // Doubling carries nanoseconds into seconds: 750ms twice is 1.5s.
  EXPECT_EQ(delays({{0, 750'000'000}, {30, 0}, 2}), (std::vector<std::string>{"750ms", "1.5s"}));
  EXPECT_TRUE(delays({{1, 0}, {30, 0}, 0}).empty());
  // Doubling saturates instead of overflowing.
  EXPECT_EQ(delays({{UINT64_MAX / 2, 0}, {UINT64_MAX, 0}, 2}).size(), 2u);
}

TEST(Retry, AttemptsWarningsAndLastError) {
  rt::Runtime runtime(1, "retry-test");
  // The capture has to exist before the first retry runs, and it gathers events for the whole
  // test, so later counts include the earlier ones.
  test_support::ScopedLogCapture events;
  int attempts = 0;
  // Three retries come on top of the first attempt, so at most four attempts run, with waits of
  // 1ms, 2ms and 4ms.
  std::optional<kc::RetryPolicy> policy = kc::RetryPolicy{{0, 1'000'000}, {0, 4'000'000}, 3};
  auto outcome = rt::block_on(
      runtime, kc::retry<int>(policy, [&]() -> boost::asio::awaitable<kc::KResult<int>> {
        ++attempts;
        // Attempts 1 and 2 fail with a transient status and attempt 3 succeeds, which leaves one
        // retry unused.
        if (attempts < 3) {
          co_return wire::unexpected(KE(KE::HttpStatus{kc::status_text(503), "busy"}));
        }
        co_return attempts;
      }));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 3);
  // One warning is logged for each failure that is followed by another attempt, so two failures
  // give two warnings.
  const auto warnings = events->events_of("kestrali_client");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "Transient HTTP error, retrying");
  // The field holds the short summary; the body "busy" is left out of it.
  EXPECT_EQ(warnings[0].fields.at("error_kind"), "HTTP 503 Service Unavailable");
  EXPECT_EQ(warnings[0].fields.at("retry_in"), "1ms");
  EXPECT_EQ(warnings[1].fields.at("retry_in"), "2ms");

  // Budget used up: the last attempt's error, no warning for it.
  attempts = 0;
  auto exhausted = rt::block_on(
      runtime, kc::retry<int>(policy, [&]() -> boost::asio::awaitable<kc::KResult<int>> {
        ++attempts;
        // The attempt number goes into the body so that the returned error shows which attempt it
        // came from.
        co_return wire::unexpected(
            KE(KE::HttpStatus{kc::status_text(502), std::to_string(attempts)}));
      }));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(exhausted.error().get_if<KE::HttpStatus>()->body, "4");
  // The two earlier warnings plus three from this run make five; the fourth failure adds none.
  EXPECT_EQ(events->events_of("kestrali_client").size(), 5u);

  // Not transient, or no policy: one attempt.
  for (std::optional<kc::RetryPolicy> p : {policy, std::optional<kc::RetryPolicy>{}}) {
    attempts = 0;
    // Each round has just one reason to stop. With a policy the error is a 500, which is not
    // transient; without a policy it is a 503, which would otherwise be retried.
    const bool transient = !p.has_value();
    auto once =
        rt::block_on(runtime, kc::retry<int>(p, [&]() -> boost::asio::awaitable<kc::KResult<int>> {
                       ++attempts;
                       if (transient)
                         co_return wire::unexpected(KE(KE::HttpStatus{kc::status_text(503), ""}));
                       co_return wire::unexpected(KE(KE::HttpStatus{kc::status_text(500), ""}));
                     }));
    EXPECT_FALSE(once);
    EXPECT_EQ(attempts, 1);
  }
  // The count is still five, so neither single attempt logged a retry warning.
  EXPECT_EQ(events->events_of("kestrali_client").size(), 5u);
}
