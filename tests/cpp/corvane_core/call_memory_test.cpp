// What a typed call costs the thread that queues it (a Python event loop) and how long it keeps
// its request: it renders no text and copies nothing as large as the request, and keeps the
// request (to name it should the reply be of another kind) only until the reply comes or the
// caller leaves. The binary's allocation functions are replaced to count what one thread asks.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "corvane_core/worker_link.hpp"
#include "support/counting_new.hpp"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocated = 0;

}  // namespace

void test_support::on_allocate(std::size_t n) noexcept {
  if (t_counting) t_allocated += n;
}

namespace corvane_core {
namespace {

namespace req = ostrelin_shared::requests;

// Bytes this thread allocates while `f` runs.
template <class F>
std::size_t allocated_by(F&& f) {
  t_allocated = 0;
  t_counting = true;
  std::forward<F>(f)();
  t_counting = false;
  return t_allocated;
}

// A link that keeps what it is given, as the transport's write task would until it has sent the
// request, and the reply slot's sender, so the test answers on its own thread.
class HoldingLink : public WorkerLink {
 public:
  std::string uri() const override { return "ws://held/api/v1/recipe"; }
  wire::Uuid session_id() const override { return {}; }
  CallResult<ReplySlot> push(SharedRequest request) override {
    held = std::move(request);
    auto [tx, rx] = rt::oneshot<WorkerReply>();
    reply.emplace(std::move(tx));
    return std::move(rx);
  }
  CallResult<ReplyStream> push_stream(Request) override {
    return wire::unexpected(CallError(call_error::WebSocketDisconnectionError{}));
  }
  void close() override {}

  SharedRequest held;
  std::optional<rt::OneshotSender<WorkerReply>> reply;
};

req::DetokenizeRequest million_ids() {
  std::vector<std::uint32_t> ids(1'000'000);
  std::iota(ids.begin(), ids.end(), 0u);
  return {"m", std::move(ids)};
}

// Far below the 4 MB of the ids, let alone their text.
constexpr std::size_t kSmall = 64u << 10;

TEST(TypedCallMemory, QueueingCopiesNothingTheSizeOfTheRequest) {
  HoldingLink link;
  auto caller = Caller::make();
  std::optional<CallResult<std::string>> result;
  auto record = million_ids();
  const std::size_t bytes = allocated_by([&] {
    call<Response::kStringResponse>(*caller, link, std::move(record),
                                    [&](CallResult<std::string> r) { result = std::move(r); });
  });
  EXPECT_LT(bytes, kSmall);
  ASSERT_TRUE(link.held);
  EXPECT_EQ(link.held.use_count(), 2);  // the link's and the call's

  // A reply of another kind names the request in full, rendered now.
  link.reply->send(WorkerReply::ok(Response(std::vector<std::uint32_t>{})));
  ASSERT_TRUE(result && !*result);
  const std::string text = result->error().text();
  EXPECT_TRUE(
      text.starts_with("ClientError: \"did not receive the expected response type "
                       "DetokenizeRequest { model_tag: \\\"m\\\", data: [0, 1, 2, "))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with(", 999998, 999999] } Ok(IntArray([]))\"")) << text.substr(0, 200);
  // The call has let go of the request.
  EXPECT_EQ(link.held.use_count(), 1);
}

TEST(TypedCallMemory, TheRequestIsKeptUntilTheReplyOrTheCallerLeaves) {
  {
    HoldingLink link;
    auto caller = Caller::make();
    bool called = false;
    call<Response::kStringResponse>(*caller, link, million_ids(),
                                    [&](CallResult<std::string> r) { called = r.has_value(); });
    EXPECT_EQ(link.held.use_count(), 2);
    link.reply->send(WorkerReply::ok(Response(std::string("text"))));
    EXPECT_TRUE(called);
    EXPECT_EQ(link.held.use_count(), 1);
  }
  {
    HoldingLink link;
    auto caller = Caller::make();
    bool called = false;
    call<Response::kStringResponse>(*caller, link, million_ids(),
                                    [&](CallResult<std::string>) { called = true; });
    EXPECT_EQ(link.held.use_count(), 2);
    caller->leave();
    EXPECT_EQ(link.held.use_count(), 1);
    link.reply->send(WorkerReply::ok(Response(std::string("late"))));
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace corvane_core
