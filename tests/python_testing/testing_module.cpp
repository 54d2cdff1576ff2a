// Test-only extension: async functions completed from worker threads, blocking waits, and
// direct access to the conversion helpers. Built for the Python tests; never installed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "corvane_client/convert.hpp"
#include "corvane_client/coro.hpp"
#include "corvane_client/coro_rt.hpp"
#include "corvane_client/dto.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_client/thread.hpp"
#include "corvane_client/timings.hpp"
#include "rt/runtime.hpp"
#include "wire/codec.hpp"
#include "wire/uuid.hpp"

namespace py = pybind11;
using namespace corvane_client;

namespace {

// The client runtime's shape: tasks run on its worker threads, never with the interpreter
// lock.
class Pool {
 public:
  // Members are initialised in declaration order, so the runtime exists before the waker. Every
  // coroutine made below shares this one waker.
  explicit Pool(std::size_t n)
      : runtime_(n, "corvane-client"), waker_(coro::Waker::create("test-waker")) {}
  // Only queues `f`: asio's post never runs it inside the call, so the caller has always moved on
  // before it can count on a result.
  void post(std::function<void()> f) { boost::asio::post(runtime_.executor(), std::move(f)); }
  const std::shared_ptr<coro::Waker>& waker() const { return waker_; }

 private:
  rt::Runtime runtime_;
  std::shared_ptr<coro::Waker> waker_;
};

// Built by the first call that needs it, so importing the module does not create this runtime. The
// local static makes a first call from two threads at once build just one.
Pool& pool() {
  static Pool* p = new Pool(3);  // lives for the process, like a client runtime
  return *p;
}

// Atomic because the drop hook may run on a different thread from the one reading the count. It is
// never reset, so a test has to compare it before and after.
std::atomic<int> g_dropped{0};
// Sending halves parked by `oneshot_parked`; guarded by `g_parked_mu`, like `g_parked`.
std::vector<std::shared_ptr<rt::OneshotSender<std::int64_t>>> g_senders;
std::mutex g_parked_mu;
// Holding a completer here keeps its call pending. Both `parked` and `holding` add to it, so
// `complete_parked` finishes calls from either.
std::vector<coro::CompleterOf<std::int64_t>> g_parked;

// Creates a Python object, so it must run with the interpreter lock held. That is why it is passed
// as the finishing step and not called in the pool tasks.
py::object int_result(std::int64_t v) {
  return py::int_(v);
}

// A latch a blocking call waits on while another Python thread opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Set by `open_gate` and cleared by the waiter that gets through, so one opening admits one
  // waiter. An opening made before the wait begins is kept, not lost.
  bool open = false;
};
// Never destroyed, as the stall below.
Gate& g_gate = *new Gate();

// A completion that stops half-way: its value's move, which runs while the completing thread
// fills the call's slot, waits there until `finish_stalled()`.
struct Stalling;
// Both flags and the list are guarded by `mu`. `inside` reports that a completing thread has
// reached the move, and `open` lets it go on; one condition carries both signals, so each side
// checks its own flag after waking.
struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;
  std::vector<coro::CompleterOf<Stalling>> waiting;
};
// Never destroyed: a forked child that ends as a program does would wait in the condition's
// destructor for the parent's thread stalled on it.
Stall& g_stall = *new Stall();

// Declaring the move constructor removes the implicit copy, so the value can only be handed on
// through the wait. Default construction does not wait.
struct Stalling {
  Stalling() = default;
  // The wait gives up the mutex while it sleeps, which lets `wait_stalled` and `finish_stalled`
  // take it. Once `open` is true, further moves pass straight through, so a value moved several
  // times in one completion is held only at the first.
  Stalling(Stalling&&) noexcept {
    std::unique_lock lock(g_stall.mu);
    g_stall.inside = true;
    g_stall.cv.notify_all();
    g_stall.cv.wait(lock, [] { return g_stall.open; });
  }
};

}  // namespace

PYBIND11_MODULE(_corvane_testing, m) {
  py::module_::import("corvane_client");  // classes and CorvaneError come from the real module

  // `[=]` copies the completer into the task together with `a` and `b`, because the start callback
  // may have returned before the worker runs. add(2, 3) completes with 5.
  m.def("add", [](std::int64_t a, std::int64_t b) {
    return coro::make_coroutine<std::int64_t>(
        "add", "add", pool().waker(),
        [a, b](coro::CompleterOf<std::int64_t> c) { pool().post([=] { c.set_value(a + b); }); },
        int_result);
  });
  m.def("noop", [] {
    return coro::make_void_coroutine("noop", "noop", pool().waker(), [](coro::CompleterOf<void> c) {
      pool().post([c] { c.set_value(); });
    });
  });
  // The only coroutine here whose two name strings differ, so a test can tell which of them shows
  // up where.
  m.def("pair", [](std::int64_t a, std::string b) {
    using P = std::pair<std::int64_t, std::string>;
    return coro::make_coroutine<P>(
        "pair", "Testing.pair", pool().waker(),
        [a, b](coro::CompleterOf<P> c) { pool().post([=] {
                                           c.set_value(P{a, b});
                                         }); },
        [](P&& p) -> py::object { return py::make_tuple(p.first, p.second); });
  });
  // Same result as `pair`, but set inside the start callback with no pool task, so the value is
  // already there when the callback returns.
  m.def("pair_now", [](std::int64_t a, std::string b) {
    using P = std::pair<std::int64_t, std::string>;
    return coro::make_coroutine<P>(
        "pair_now", "pair_now", pool().waker(),
        [a, b](coro::CompleterOf<P> c) {
          c.set_value(P{a, b});
        },
        [](P&& p) -> py::object { return py::make_tuple(p.first, p.second); });
  });
  // The integer case of completing during start: no other thread is involved.
  m.def("immediate", [](std::int64_t v) {
    return coro::make_coroutine<std::int64_t>(
        "immediate", "immediate", pool().waker(),
        [v](coro::CompleterOf<std::int64_t> c) { c.set_value(v); }, int_result);
  });
  m.def("fail", [](std::string message, bool from_worker) {
    return coro::make_void_coroutine(
        "fail", "fail", pool().waker(), [message, from_worker](coro::CompleterOf<void> c) {
          // Two routes for a failure: an error set through the completer from a worker thread, or
          // an exception leaving the start callback itself before anything is posted. The second
          // route ignores `message`.
          if (from_worker)
            pool().post([c, message] { c.set_error(RecipeError::http_error(message)); });
          else
            throw RecipeError(EmptyThreadError{});
        });
  });
  m.def("abandoned", [] {
    // The worker drops its completer without a result.
    return coro::make_void_coroutine(
        "abandoned", "abandoned", pool().waker(), [](coro::CompleterOf<void> c) {
          // Moving the capture into a local releases it at the end of the task body, a fixed point
          // on the worker thread, and not whenever the task object is destroyed. `mutable` is what
          // permits the move.
          pool().post([c = std::move(c)]() mutable { auto gone = std::move(c); });
        });
  });
  m.def("parked", [] {
    // Never completes until released; counts drops by the awaiting side.
    return coro::make_coroutine<std::int64_t>(
        "parked", "parked", pool().waker(),
        [](coro::CompleterOf<std::int64_t> c) {
          // The hook is registered before the completer is parked, so once `parked_count` includes
          // a call, dropping that call is sure to be counted.
          c.on_drop([] { g_dropped.fetch_add(1); });
          std::lock_guard lock(g_parked_mu);
          g_parked.push_back(c);
        },
        int_result);
  });
  // A dropped call still counts here, since dropping removes nothing from `g_parked`; only
  // `complete_parked` empties it.
  m.def("parked_count", [] {
    std::lock_guard lock(g_parked_mu);
    return g_parked.size();
  });
  m.def("dropped_count", [] { return g_dropped.load(); });
  m.def("complete_parked", [](std::int64_t v) {
    // Completes every parked slot from a worker thread, even those already dropped.
    std::vector<coro::CompleterOf<std::int64_t>> all;
    {
      // Taking the whole list under the lock means the completions run without it, and that a
      // second call finds nothing left to complete twice.
      std::lock_guard lock(g_parked_mu);
      all.swap(g_parked);
    }
    // Counted before the task is posted, so the result is a snapshot from the calling thread. With
    // three parked and one dropped it returns 2, though all three are given the value.
    int live = 0;
    for (auto& c : all) live += c.dropped() ? 0 : 1;
    pool().post([all = std::move(all), v] {
      for (auto& c : all) c.set_value(v);
    });
    return live;
  });

  m.def("holding", [](py::object held, std::string ending) {
    // `start` and `finish` both keep `held`, the way a call keeps its model and arguments.
    return coro::make_coroutine<std::int64_t>(
        "holding", "holding", pool().waker(),
        [held, ending](coro::CompleterOf<std::int64_t> c) {
          // "value", "error" and "raise" each end the call in their own way; any other string
          // parks it in `g_parked`, to be finished by `complete_parked` or dropped by the caller.
          if (ending == "value") return pool().post([c] { c.set_value(1); });
          if (ending == "error")
            return pool().post([c] { c.set_error(RecipeError::http_error("no")); });
          if (ending == "raise") throw RecipeError(EmptyThreadError{});
          std::lock_guard lock(g_parked_mu);
          g_parked.push_back(c);
        },
        [held](std::int64_t v) -> py::object { return py::int_(v); });
  });

  // Replies through runtime one-shot slots, the way worker replies arrive.
  m.def("oneshot_reply", [](std::int64_t v, bool send) {
    return coro::make_coroutine<std::int64_t>(
        "oneshot_reply", "oneshot_reply", pool().waker(),
        [v, send](coro::CompleterOf<std::int64_t> c) {
          auto [tx, rx] = rt::oneshot<std::int64_t>();
          // The receiver is tied to the completer before the sender reaches the pool. The mapping
          // doubles the value, so 21 sent arrives as 42, which shows that it was applied.
          coro::complete_from(
              std::move(rx), c, [](std::int64_t x) { return x * 2; },
              RecipeError::client_error("RecvError", "RecvError"));
          // The task is stored in a std::function, which needs a copyable callable, so the sender
          // is captured through a shared_ptr. With `send` false the task ends without sending and
          // the last reference takes the sender with it.
          auto sender = std::make_shared<rt::OneshotSender<std::int64_t>>(std::move(tx));
          pool().post([sender, v, send] {
            if (send) sender->send(std::int64_t{v});
          });
        },
        int_result);
  });
  m.def("oneshot_parked", [] {
    return coro::make_coroutine<std::int64_t>(
        "oneshot_parked", "oneshot_parked", pool().waker(),
        [](coro::CompleterOf<std::int64_t> c) {
          auto [tx, rx] = rt::oneshot<std::int64_t>();
          // Here the mapping leaves the value as it is, so a call finished by `send_parked(5)`
          // gets 5.
          coro::complete_from(
              std::move(rx), c, [](std::int64_t x) { return x; },
              RecipeError::client_error("RecvError", "RecvError"));
          std::lock_guard lock(g_parked_mu);
          g_senders.push_back(std::make_shared<rt::OneshotSender<std::int64_t>>(std::move(tx)));
        },
        int_result);
  });
  m.def("parked_senders_closed", [] {
    // How many parked one-shot senders see their receiver gone.
    std::lock_guard lock(g_parked_mu);
    std::size_t n = 0;
    // Only looks: the senders stay parked, so the count can be polled until a drop shows and
    // `send_parked` can still use them.
    for (auto& s : g_senders) n += s->is_closed() ? 1 : 0;
    return n;
  });
  m.def("send_parked", [](std::int64_t v) {
    std::vector<std::shared_ptr<rt::OneshotSender<std::int64_t>>> all;
    {
      std::lock_guard lock(g_parked_mu);
      // Emptying the list under the lock gives each sender to one task only, so none is used for a
      // second send.
      all.swap(g_senders);
    }
    pool().post([all, v] {
      // `v` is a const capture shared by the whole loop, so each send gets a fresh temporary of
      // its own.
      for (auto& s : all) s->send(std::int64_t{v});
    });
  });

  // No coroutine is made, so there are no names or waker to pass: the calling thread itself waits
  // while a worker computes the sum.
  m.def("blocking_add", [](std::int64_t a, std::int64_t b) {
    return coro::block_on<std::int64_t>(
        [a, b](coro::CompleterOf<std::int64_t> c) { pool().post([=] { c.set_value(a + b); }); },
        int_result);
  });
  m.def("blocking_wait_gate", [] {
    // The worker waits for a gate that only another Python thread can open: it finishes only
    // if this wait lets go of the interpreter lock.
    return coro::block_on<std::int64_t>(
        [](coro::CompleterOf<std::int64_t> c) {
          pool().post([c] {
            std::unique_lock lock(g_gate.mu);
            // Holds one of the pool's three threads until the gate opens. Several of these at once
            // would leave fewer workers for other calls, and three would leave none.
            g_gate.cv.wait(lock, [] { return g_gate.open; });
            // Closing it again under the same lock makes the opening single-use: a second waiter
            // woken by the same notification finds false and goes back to waiting.
            g_gate.open = false;
            c.set_value(1);
          });
        },
        int_result);
  });
  m.def("stalled", [] {
    // Waits until `stall_completion()` has a runtime thread complete it.
    {
      // Runs when the coroutine object is created, not when it is awaited. Let an earlier stalled
      // completion finish first: clearing `open` while a thread is still waking would send it back
      // to waiting.
      std::lock_guard lock(g_stall.mu);
      g_stall.inside = g_stall.open = false;
    }
    return coro::make_coroutine<Stalling>(
        "stalled", "stalled", pool().waker(),
        [](coro::CompleterOf<Stalling> c) {
          std::lock_guard lock(g_stall.mu);
          // Only parks the completer; nothing blocks until `stall_completion` sets a value.
          g_stall.waiting.push_back(std::move(c));
        },
        [](Stalling&&) -> py::object { return py::none(); });
  });
  m.def("stall_completion", [] {
    std::vector<coro::CompleterOf<Stalling>> waiting;
    {
      std::lock_guard lock(g_stall.mu);
      waiting.swap(g_stall.waiting);
    }
    pool().post([waiting = std::move(waiting)] {
      // The calls are completed in turn on one worker, so the first holds back the rest. After
      // `finish_stalled`, the others go through without waiting because `open` stays true.
      for (auto& c : waiting) c.set_value(Stalling{});
    });
  });
  m.def("wait_stalled", [] {
    // True once a runtime thread is inside the completion.
    py::gil_scoped_release unlocked;
    std::unique_lock lock(g_stall.mu);
    // Returns the predicate's last value, so a completion that never gets inside gives False after
    // 30 seconds and not a hang.
    return g_stall.cv.wait_for(lock, std::chrono::seconds(30), [] { return g_stall.inside; });
  });
  m.def("finish_stalled", [] {
    {
      std::lock_guard lock(g_stall.mu);
      // Stays set until the next `stalled()` call clears it.
      g_stall.open = true;
    }
    g_stall.cv.notify_all();
  });
  m.def("open_gate", [] {
    {
      // Changing the flag under the mutex closes the gap between a waiter's check and its sleep,
      // where a bare store and notify could be missed.
      std::lock_guard lock(g_gate.mu);
      g_gate.open = true;
    }
    g_gate.cv.notify_all();
  });
  // The error path of a blocking wait. No value is ever set, so `int_result` has nothing to
  // convert.
  m.def("blocking_fail", [](std::string message) {
    return coro::block_on<std::int64_t>(
        [message](coro::CompleterOf<std::int64_t> c) {
          pool().post([c, message] { c.set_error(RecipeError::http_error(message)); });
        },
        int_result);
  });

  m.def(
      "make_timings",
      [](std::pair<std::uint64_t, std::uint32_t> ttft,
         std::optional<std::pair<std::uint64_t, std::uint32_t>> kv,
         std::optional<std::pair<std::uint64_t, std::uint32_t>> cache,
         std::optional<std::pair<std::uint64_t, std::uint32_t>> tbt, std::optional<float> rate) {
        // Keeps absent apart from zero: None becomes nullopt, while (0, 0) becomes a duration that
        // is present and zero.
        auto d = [](const std::optional<std::pair<std::uint64_t, std::uint32_t>>& p)
            -> std::optional<wire::Duration> {
          if (!p) return std::nullopt;
          return wire::Duration{p->first, p->second};
        };
        // Filled by position. `kv`, `cache` and `tbt` have the same type, so swapping two of them
        // would still compile.
        timings::Timings t{wire::Duration{ttft.first, ttft.second}, d(kv), d(cache), d(tbt), rate};
        return timings::create_class_object(t);
      },
      py::arg("ttft"), py::arg("kv") = py::none(), py::arg("cache") = py::none(),
      py::arg("tbt") = py::none(), py::arg("rate") = py::none());

  m.def(
      "make_tokenized_thread",
      [](std::vector<std::tuple<std::string, std::vector<std::uint32_t>, std::string>> turns,
         std::vector<float> weights, py::object metadata, std::optional<std::string> uuid) {
        thread::TokenizedThreadWithMetadata t;
        t.metadata = convert::owned(metadata);
        for (std::size_t i = 0; i < turns.size(); ++i) {
          auto& [role, tokens, text] = turns[i];
          // Each turn is stored in two forms, one with the token ids and one built from the plain
          // text. Nothing here checks that they agree, so the test must pass matching ones.
          thread::TokenizedRecipeTurn rt{thread::TokenizedTurn{role, tokens, {}, {}},
                                         thread::Turn::new_(role, text)};
          // `at` makes a short weight list fail: two turns with one weight throw std::out_of_range
          // at i = 1, which pybind11 raises as IndexError. Extra weights are ignored.
          t.inner.turns.emplace_back(
              std::move(rt), thread::TurnWeight{thread::TurnWeightEnum::PerToken, weights.at(i)});
        }
        // The text has to be a valid UUID, since the parsed optional is dereferenced directly.
        // Without one, the thread keeps its default uuid.
        if (uuid) t.inner.uuid = *wire::parse_uuid(*uuid);
        return thread::create_class_object(std::move(t));
      },
      py::arg("turns"), py::arg("weights"), py::arg("metadata") = py::none(),
      py::arg("uuid") = py::none());
  m.def("grader_dict", [](std::string kind) {
    namespace g = recipe_dto::grader_dto;
    auto id = [](const char* text) { return *wire::parse_uuid(text); };
    // Starts with the custom config, which any kind not matched below keeps. The second id is
    // written in upper case, so the output shows how letter case comes through.
    g::KestraliGrader grader{id("0190a3c8-7d1e-7000-8000-000000000001"), "key",
                             id("0190A3C8-7D1E-7000-8000-0000000000FF"), "name",
                             g::CustomCorvaneConfig{}};
    if (kind == "Judge") {
      // Mixes an integer, a fraction, a null and a string in nested metadata. The second message
      // has no metadata, so one example covers both cases.
      auto meta = boost::json::parse(R"({"scores":[1,0.5,null],"tag":"x"})");
      g::JudgeExample ex{id("0190a3c8-7d1e-7000-8000-000000000002"),
                         {recipe_dto::chat_dto::ChatMessage{"user", "q", meta},
                          recipe_dto::chat_dto::ChatMessage{"assistant", "a", std::nullopt}},
                         std::nullopt,
                         "out",
                         true};
      grader.config = g::JudgeCorvaneConfig{"uri", "mkey", "crit", {{ex}}, "sys", "usr"};
    } else if (kind == "Prebuilt") {
      grader.config = g::PrebuiltCorvaneConfig{g::PrebuiltCriteriaKey::Faithfulness, "uri", "mkey"};
    } else if (kind == "Remote") {
      grader.config = g::RemoteCorvaneConfig{"https://grader", "v1", "remote"};
    } else if (kind == "Function") {
      grader.config = g::FunctionCorvaneConfig{"def f(): pass", std::nullopt};
    }
    return dto::to_python(grader);
  });
  m.def("trigger_panic", [](bool on_worker) {
    if (!on_worker) panic("invariant broken on purpose");
    py::gil_scoped_release unlocked;
    // An exception leaving a std::thread's function calls std::terminate on that thread. The
    // interpreter lock is released first, so a terminate handler that needs it would not deadlock
    // with this join.
    std::thread([] { throw std::logic_error("invariant broken on purpose"); }).join();
  });
  m.def("raise_recipe_error", [](std::string kind, std::string text) {
    if (kind == "EmptyThread") throw RecipeError(EmptyThreadError{});
    if (kind == "InvalidDatasetFormat") throw RecipeError(InvalidDatasetFormatError{text});
    if (kind == "PythonError") {
      // `python_error()` takes no argument, so the text can reach it only as the pending Python
      // exception, which must be set first.
      PyErr_SetString(PyExc_ValueError, text.c_str());
      throw RecipeError::python_error();
    }
    // Any unrecognised kind ends up here as an HTTP error.
    throw RecipeError::http_error(text);
  });
  // Takes the same kinds as `raise_recipe_error` but returns the debug text without throwing; a
  // kind added to one belongs in the other too.
  m.def("recipe_error_debug", [](std::string kind, std::string text) {
    if (kind == "EmptyThread") return RecipeError(EmptyThreadError{}).debug();
    if (kind == "InvalidDatasetFormat") return RecipeError(InvalidDatasetFormatError{text}).debug();
    if (kind == "PythonError") {
      PyErr_SetString(PyExc_ValueError, text.c_str());
      return RecipeError::python_error().debug();
    }
    return RecipeError::http_error(text).debug();
  });

  // Conversion helpers, each with a fixed argument name.
  m.def("json_text", [](py::object o) { return wire::to_json(convert::py_to_json(o)); });
  m.def("json_kinds", [](py::object o) {
    // The number kinds that py_to_json chose, for the scalar cases.
    auto v = convert::py_to_json(o);
    // A JSON value has exactly one kind, so the order of the tests does not matter. "other" stands
    // for everything that is not a number.
    return std::string(v.is_int64()    ? "i64"
                       : v.is_uint64() ? "u64"
                       : v.is_double() ? "f64"
                                       : "other");
  });
  m.def("json_round_trip",
        [](py::object o) { return convert::json_to_py(convert::py_to_json(o)); });
  m.def("to_u32", [](py::object o) { return convert::to_u32(o, "value"); });
  m.def("to_i32", [](py::object o) { return convert::to_i32(o, "value"); });
  m.def("to_u64", [](py::object o) { return convert::to_u64(o, "value"); });
  m.def("to_f32", [](py::object o) { return convert::to_f32(o, "value"); });
  m.def("to_bool", [](py::object o) { return convert::to_bool(o, "flag"); });
  m.def("to_string", [](py::object o) { return convert::to_string(o, "text"); });
  // Converts in and back out, so a test sees the elements as the C++ vector held them.
  m.def("to_u32_vec",
        [](py::object o) { return convert::to_list(convert::to_u32_vec(o, "tokens")); });
  m.def("to_f32_vec",
        [](py::object o) { return convert::to_list(convert::to_f32_vec(o, "weights")); });
  m.def("to_string_vec", [](py::object o) { return convert::to_string_vec(o, "names"); });
  // Returns just the length, so no Python list is built from the result.
  m.def("count_u32", [](py::object o) { return convert::to_u32_vec(o, "tokens").size(); });
}
