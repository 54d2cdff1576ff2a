/*
 * Connects the session client to the WorkerLink interface that the model code calls. open starts
 * the connection as a coroutine on a runtime and hands the outcome back through a oneshot channel;
 * make_link then wraps a connected client together with a runtime. The link forwards its calls to
 * the client, but asks the runtime first wherever a fork or the calling thread matters.
 */
#include "corvane_session/session_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace corvane_session {

namespace oc = ostrelin_shared::client;
namespace {

class SessionLink : public corvane_core::WorkerLink {
 public:
  SessionLink(oc::Client client, std::shared_ptr<rt::Runtime> runtime)
      : client_(std::move(client)), rt_(std::move(runtime)) {}

  std::string uri() const override { return client_.handle().uri(); }
  wire::Uuid session_id() const override { return client_.session_id(); }

  corvane_core::CallResult<corvane_core::ReplySlot> push(
      corvane_core::SharedRequest request) override {
    // Checked before the client is touched, so a forked child gets an error at once and not a slot
    // that no thread would fill.
    if (rt_->inherited()) return wire::unexpected(corvane_core::session_of_another_process());
    return client_.push(std::move(request));
  }

  corvane_core::CallResult<corvane_core::ReplyStream> push_stream(
      corvane_core::Request request) override {
    if (rt_->inherited()) return wire::unexpected(corvane_core::session_of_another_process());
    return client_.push_stream(std::move(request));
  }

  bool connected() const override { return client_.connected(); }

  void close() override {
    // Only Python threads close a client; a runtime thread could not wait for its own tasks. In
    // a forked child the session's threads are absent: there is nothing to wait for.
    if (rt_->in_worker_thread() || rt_->inherited()) return;
    client_.close_blocking();
  }

 private:
  oc::Client client_;
  // Shared, so the runtime lives at least as long as the link.
  std::shared_ptr<rt::Runtime> rt_;
};

}  // namespace

std::unique_ptr<corvane_core::WorkerLink> make_link(oc::Client client,
                                                    std::shared_ptr<rt::Runtime> runtime) {
  return std::make_unique<SessionLink>(std::move(client), std::move(runtime));
}

rt::OneshotReceiver<std::optional<Opened>> open(rt::Runtime& runtime, SessionSettings settings) {
  auto [tx, rx] = rt::oneshot<std::optional<Opened>>();
  // Settings and sender are moved into the lambda, which co_spawn keeps alive until the coroutine
  // ends, so the task does not depend on this call's frame.
  boost::asio::co_spawn(
      runtime.executor(),
      [settings = std::move(settings),
       tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        // With detached, an escaping exception would reach nobody, and the sender would be
        // destroyed unsent, which the receiver could not tell from a stopped runtime.
        try {
          tx.send(co_await oc::get_client_with_auth(std::move(settings)));
        } catch (...) {
          tx.send(std::nullopt);
        }
      },
      boost::asio::detached);
  // A structured binding is not moved implicitly on return, so the move must be spelled out.
  return std::move(rx);
}

}  // namespace corvane_session
