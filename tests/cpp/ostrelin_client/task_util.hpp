// Running coroutines on a runtime from a test thread and waiting for them with a deadline
// (co_spawn wants a default-constructible value, so results travel wrapped in an optional);
// the fake model that answers the session tests, reading a spawn's reply stream, and running
// the example program.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "ostrelin_shared/client/client.hpp"
#include "rt/runtime.hpp"
#include "worker_sim/fake_model.hpp"

namespace ostrelin_shared::client::testing {

inline constexpr std::chrono::seconds kDeadline{20};

// Quick reconnection, and a close limit well above any test's need.
inline rt::Timing fast_timing() {
  rt::Timing t;
  t.retry = std::chrono::milliseconds(20);
  t.close = std::chrono::seconds(5);
  return t;
}

// worker_sim's fake model with the model "m" already there: the tests call it unspawned.
inline std::shared_ptr<worker_sim::FakeModel> fake_model_with_m() {
  auto model = std::make_shared<worker_sim::FakeModel>();
  model->add_model("m");
  return model;
}

// The model's answer to a request; spawns and loads are streams.
inline std::vector<responses::WorkerReply> answer(worker_sim::FakeModel& model,
                                                  const requests::Request& r) {
  const bool stream = std::holds_alternative<requests::Spawn>(r.value) ||
                      std::holds_alternative<requests::Load>(r.value);
  return model.answer(r, stream);
}

template <class T>
rt::JoinHandle<std::optional<T>> start(rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return rt::spawn(runtime.executor(), wrapped(std::move(task)));
}

template <class T>
T join(rt::JoinHandle<std::optional<T>>& handle,
       std::chrono::steady_clock::duration deadline = kDeadline) {
  std::optional<rt::Joined<std::optional<T>>> joined;
  if (handle.recv_for(deadline, joined) != rt::WaitStatus::ready)
    throw std::runtime_error("the task did not end in time");
  if (!joined->ok()) throw std::runtime_error(std::get<1>(joined->outcome).description);
  return std::move(*std::get<0>(joined->outcome));
}

// Starts the client's awaited close; the task ends with true.
template <class Client>
rt::JoinHandle<std::optional<bool>> start_close(rt::Runtime& runtime, const Client& client) {
  return start(runtime, [](const Client& c) -> boost::asio::awaitable<bool> {
    co_await c.close();
    co_return true;
  }(client));
}

// What a spawn stream carried until it ended.
struct SpawnItems {
  std::vector<std::uint64_t> progress;         // the progress counts, in order
  std::vector<responses::UnitResult> results;  // the unit results
};

// Spawns the model "s" as a stream and reads the stream to its end; a refused request, a wait
// that times out or an error item fails the test.
inline void spawn_to_the_end(const Client& client, SpawnItems& out) {
  requests::Spawn spawn;
  spawn.model_tag = "s";
  auto stream = client.push_spawn(std::move(spawn));
  ASSERT_TRUE(stream);
  for (;;) {
    std::optional<responses::WorkerReply> item;
    auto status = stream->recv_for(kDeadline, item);
    ASSERT_NE(status, rt::WaitStatus::timed_out);
    if (status == rt::WaitStatus::closed) return;
    ASSERT_TRUE(item->is_ok());
    if (const auto* p = std::get_if<responses::ProgressResponse>(&item->response()->value))
      out.progress.push_back(p->current);
    if (const auto* r = std::get_if<responses::UnitResult>(&item->response()->value))
      out.results.push_back(*r);
  }
}

// True once the task has ended.
template <class T>
bool finished(rt::JoinHandle<std::optional<T>>& handle) {
  return handle.is_complete();
}

// Opens sessions, makes calls and closes them from the test's thread, each waited for with a
// deadline; worker_sim's fake model, with "m" there, is at hand to answer.
class SessionTest : public ::testing::Test {
 protected:
  wire::Result<Client, BuildClientError> open(SessionSettings s,
                                              rt::Timing timing = fast_timing()) {
    auto task = start(runtime_, get_client_with_auth(std::move(s), timing));
    return join(task);
  }

  template <std::size_t K, class R>
  wire::Result<ReplyPayload<K>, Error> call(const Client& client, R record) {
    auto task = start(runtime_, client.better_push<K>(std::move(record)));
    return join(task);
  }

  void close(const Client& client) {
    auto task = start_close(runtime_, client);
    join(task);
  }

  std::shared_ptr<worker_sim::FakeModel> model_ = fake_model_with_m();
  rt::Runtime runtime_{3, "session-test"};
};

// The example program's exit status and all it printed, run against `url` with `text`.
struct DemoRun {
  int status = -1;
  std::string output;
};

inline DemoRun run_session_demo(const std::string& url, const std::string& text) {
  const std::string command = std::string(CORVANE_SESSION_DEMO) + " " + url + " " + text + " 2>&1";
  DemoRun run;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "could not start " << command;
    return run;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
  run.status = pclose(pipe);
  return run;
}

}  // namespace ostrelin_shared::client::testing
