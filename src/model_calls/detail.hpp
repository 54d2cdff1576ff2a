// The steps the operations of model_calls are built from: a typed call whose reply is reduced
// to the operation's value, and the conversion of client-side failures. Internal.
#pragma once

#include <cstddef>
#include <utility>

#include "model_calls/calls.hpp"

namespace model_calls::detail {

inline corvane_core::WorkerLink& link(const InferenceModel& m) {
  return *m.inner->client()->client;
}

// Client-side texts are reported as the worker client's ClientError.
inline ModelError from_failure(model_ops::Failure f) {
  if (f.kind() == model_ops::Failure::Kind::EmptyThread) return EmptyThread{};
  return CallError::client_error(f.text());
}

template <class T>
auto fail(ModelError e) {
  return wire::unexpected(std::move(e));
}

// Sends `record` expecting reply kind K and hands `reduce(payload)` (an Outcome<T>) to `done`.
// The step holds the model while its reply is out and lets go of it before `done` runs, so the
// woken caller is never racing a runtime thread for the last reference.
template <std::size_t K, class T, class Record, class Reduce>
void send(const CallerRef& c, InferenceModel m, Record record, Done<T> done, Reduce reduce) {
  auto& to = link(m);
  corvane_core::call<K>(
      *c, to, std::move(record),
      // Only the model's core rides along, to keep it alive until the reply: the callback
      // then fits a small allocation.
      [inner = std::move(m.inner), done = std::move(done), reduce = std::move(reduce)](
          corvane_core::CallResult<corvane_core::ReplyPayload<K>> r) mutable {
        inner.reset();
        if (!r) return done(fail<T>(std::move(r).error()));
        done(reduce(std::move(*r)));
      });
}

// The same with the payload as the value.
template <std::size_t K, class Record>
void send(const CallerRef& c, InferenceModel m, Record record,
          Done<corvane_core::ReplyPayload<K>> done) {
  using P = corvane_core::ReplyPayload<K>;
  send<K, P>(c, std::move(m), std::move(record), std::move(done),
             [](P p) { return Outcome<P>(std::move(p)); });
}

// A request whose reply is a unit result.
template <class Record>
void send_unit(const CallerRef& c, InferenceModel m, Record record, Done<Unit> done) {
  send<corvane_core::Response::kResult, Unit>(
      c, std::move(m), std::move(record), std::move(done),
      [](corvane_core::UnitResult r) -> Outcome<Unit> {
        auto s = ostrelin_shared::client::from_unit_result(std::move(r));
        if (!s) return fail<Unit>(std::move(s).error());
        return Unit{};
      });
}

}  // namespace model_calls::detail
