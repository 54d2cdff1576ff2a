/*
 * Pins down the exact wording of the client's errors, both those from building a client and those
 * from single calls. Each error has two renderings: text() gives the message and debug() a form
 * that names the alternative and quotes its contents. The tables pair one error value with both
 * strings, so a change in wording shows up here. The remaining tests cover the data an error
 * carries: the request that was not sent, and the worker messages that from_unit_result() passes
 * on.
 */
#include "ostrelin_shared/client/error.hpp"

#include <gtest/gtest.h>

#include "ostrelin_shared/client/error.hpp"

namespace ostrelin_shared::client {
namespace {

using namespace std::string_literals;

TEST(BuildClientError, TextsAndDebugForms) {
  struct Case {
    BuildClientError error;
    std::string text;
    std::string debug;
  };
  const std::string c(40, 'a');
  const std::string s(40, 'b');
  // The prefix differs by alternative: InvalidUri and InvalidUrl put their name before the text,
  // while CriticalError and the wrapped heartbeat error show the bare message. ConnectionClosed
  // adds a colon and the reason only when it has one, and its debug form then gains parentheses.
  // The space at the end of the mismatch text is part of the expected string.
  const Case cases[] = {
      {build_error::WebSocketClientError{nodra::client::error::HeartbeatLoss{}},
       "lost the heartbeat from the server", "WebSocketClientError(HeartbeatLoss)"},
      {build_error::ConnectionClosed{}, "Connection closed while waiting for resources",
       "ConnectionClosed"},
      {build_error::ConnectionClosed{"connection failed with HTTP 401 Unauthorized: no"},
       "Connection closed while waiting for resources: connection failed with HTTP 401 "
       "Unauthorized: no",
       "ConnectionClosed(\"connection failed with HTTP 401 Unauthorized: no\")"},
      {build_error::ProtocolVersionMismatch{c, s},
       "Cannot establish connection: mismatch between the corvane client protocol (hash=" + c +
           ") and the corvan server (hash=" + s +
           "). The user might want to update its corvane client. ",
       "ProtocolVersionMismatch { client: \"" + c + "\", server: \"" + s + "\" }"},
      {build_error::CriticalError{"no \"gpu\" left"}, "no \"gpu\" left",
       "CriticalError(\"no \\\"gpu\\\" left\")"},
      {build_error::InvalidUri{"empty host"}, "InvalidUri: empty host",
       "InvalidUri(\"empty host\")"},
      {build_error::InvalidUrl{"relative URL without a base"},
       "InvalidUrl: relative URL without a base", "InvalidUrl(\"relative URL without a base\")"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.error.text(), k.text);
    EXPECT_EQ(k.error.debug(), k.debug);
  }
}

TEST(CallError, TextsAndDebugForms) {
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {call_error::WebSocketDisconnectionError{std::make_shared<const requests::Request>(
           requests::into_request(requests::GetLogsRequest{"m"}))},
       "WebSocketDisconnectionError: channel closed",
       "WebSocketDisconnectionError(SendError { .. })"},
      {call_error::WebSocketReceiveError{}, "WebSocketReceiveError: channel closed",
       "WebSocketReceiveError(RecvError(()))"},
      {call_error::OstrelinError{"model \"m\" unknown\n"}, "OstrelinError: model \"m\" unknown\n",
       "OstrelinError(\"model \\\"m\\\" unknown\\n\")"},
      {call_error::WorkerError{{"a", "b"}}, "WorkerError: [\n    \"a\",\n    \"b\",\n]",
       "WorkerError([\"a\", \"b\"])"},
      {call_error::WorkerError{{}}, "WorkerError: []", "WorkerError([])"},
      {call_error::WorkerError{{"rank 0: \"oom\""}},
       "WorkerError: [\n    \"rank 0: \\\"oom\\\"\",\n]", "WorkerError([\"rank 0: \\\"oom\\\"\"])"},
      {Error::client_error("No response"), "ClientError: \"No response\"",
       "ClientError(\"No response\")"},
      {Error::client_error("t\tq\"b\\r\rn\nz\0d\x7f"s),
       "ClientError: \"t\\tq\\\"b\\\\r\\rn\\nz\\0d\\u{7f}\"",
       "ClientError(\"t\\tq\\\"b\\\\r\\rn\\nz\\0d\\u{7f}\")"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.error.text(), k.text);
    EXPECT_EQ(k.error.debug(), k.debug);
  }
}

TEST(CallError, DisconnectionKeepsTheUnsentRequest) {
  auto request = requests::into_request(requests::DeallocModelRequest{"m1"});
  // The error holds the request through a shared pointer to const, so copies of the error share
  // one request and cannot alter it.
  Error e =
      call_error::WebSocketDisconnectionError{std::make_shared<const requests::Request>(request)};
  ASSERT_NE(e.get_if<call_error::WebSocketDisconnectionError>(), nullptr);
  EXPECT_EQ(*e.get_if<call_error::WebSocketDisconnectionError>()->unsent, request);
}

TEST(UnitResultConversion, OkAndWorkerErrors) {
  EXPECT_TRUE(from_unit_result(responses::UnitResult::ok()));

  // Of the three lists only the messages are checked on the far side: the call error's msg equals
  // the first list, in the same order.
  responses::WorkerError two{{"a", "b"}, {500, 501}, {0, 3}};
  auto failed = from_unit_result(responses::UnitResult(two));
  ASSERT_FALSE(failed);
  const auto* worker = failed.error().get_if<call_error::WorkerError>();
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->msg, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failed.error().text(), "WorkerError: [\n    \"a\",\n    \"b\",\n]");

  // A WorkerError without any messages is still a failure: the alternative held by the result
  // decides, not the number of messages.
  auto none = from_unit_result(responses::UnitResult(responses::WorkerError{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "WorkerError: []");
}

}  // namespace
}  // namespace ostrelin_shared::client
