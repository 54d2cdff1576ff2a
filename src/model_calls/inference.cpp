// Thread operations, generation, the model's release and loading, and spawn progress.
#include "model_calls/calls.hpp"
#include "model_calls/detail.hpp"

namespace model_calls {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using corvane_core::Response;
using corvane_core::WorkerReply;
using detail::fail;
using detail::send;

// Builds the request first because it reads the key from `m`, which the send then moves away. The
// other one-request operations below keep the same order.
void tokenize(CallerRef c, InferenceModel m, std::string text,
              Done<std::vector<std::uint32_t>> done) {
  req::TokenizeRequest r{m.inner->key(), std::move(text)};
  send<Response::kIntArray>(c, std::move(m), std::move(r), std::move(done));
}

void detokenize(CallerRef c, InferenceModel m, std::vector<std::uint32_t> ids,
                Done<std::string> done) {
  req::DetokenizeRequest r{m.inner->key(), std::move(ids)};
  send<Response::kStringResponse>(c, std::move(m), std::move(r), std::move(done));
}

void tokenize_turns(CallerRef c, InferenceModel m, std::vector<Turn> turns,
                    Done<std::vector<TokenizedTurn>> done) {
  req::TokenizeThreadRequest r{m.inner->key(), std::move(turns)};
  send<Response::kTokenizedTurns>(c, std::move(m), std::move(r), std::move(done));
}

void serialize_turns(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns,
                     Done<SerializedThread> done) {
  req::SerializeStringThreadRequest r{m.inner->key(), std::move(turns)};
  send<Response::kSerializedThread>(c, std::move(m), std::move(r), std::move(done));
}

void serialize_tokenized_turns(CallerRef c, InferenceModel m,
                               std::vector<WeightedTokenizedTurn> turns,
                               Done<SerializedThread> done) {
  req::SerializeTokenizedThreadRequest r{m.inner->key(), std::move(turns)};
  send<Response::kSerializedThread>(c, std::move(m), std::move(r), std::move(done));
}

void thread_with_tools(CallerRef c, InferenceModel m, std::vector<Turn> turns,
                       std::vector<std::string> tool_uris, Done<std::vector<Turn>> done) {
  req::RecipeChatRequest r;
  r.model_tag = m.inner->key();
  r.turns = std::move(turns);
  r.create_params = m.create_params;
  // The model's own tool URIs are replaced in the copied parameters by the caller's, so only the
  // URIs passed in reach the request; the remaining parameters and `m.tools` go out as the model
  // has them.
  r.create_params.tool_uris = std::move(tool_uris);
  r.stream = false;
  r.tools = m.tools;
  send<Response::kTurns>(c, std::move(m), req::ThreadWithToolsRequest{std::move(r)},
                         std::move(done));
}

void chat(CallerRef c, InferenceModel m, std::vector<Turn> turns, Done<GenerateResponse> done) {
  req::RecipeChatRequest r;
  r.model_tag = m.inner->key();
  r.turns = std::move(turns);
  r.create_params = m.create_params;
  // Streaming is asked for exactly when the model has tool URIs. Either way the operation awaits
  // one create response as its reply.
  r.stream = !m.create_params.tool_uris.empty();
  r.tools = m.tools;
  send<Response::kCreateResponse>(c, std::move(m), std::move(r), std::move(done));
}

void string_create(CallerRef c, InferenceModel m, std::string prompt, Done<GenerateResponse> done) {
  req::GenerateRequest r;
  r.prompt = std::move(prompt);
  r.model_tag = m.inner->key();
  r.create_params = m.create_params;
  r.streaming = false;
  send<Response::kCreateResponse>(c, std::move(m), std::move(r), std::move(done));
}

void token_create(CallerRef c, InferenceModel m, std::vector<std::uint32_t> prompt,
                  Done<TokenCreateResponse> done) {
  req::TokenCreate r;
  r.model_tag = m.inner->key();
  r.prompt = std::move(prompt);
  r.create_params = m.create_params;
  send<Response::kTokenCreateResponse>(c, std::move(m), std::move(r), std::move(done));
}

// Three exchanges chained through callbacks: each step is sent from the completion of the one
// before it, and a failure at any step goes straight to `done` with no later request sent. The
// intermediate results travel in the lambda captures until the last callback assembles them.
void generate_tokens(CallerRef c, InferenceModel m, std::vector<Turn> turns,
                     Done<GeneratedTokens> done) {
  // The first step gets its own copy of the model, since the callback in the same argument list
  // moves `m` into its capture for the two later steps.
  auto model = m;
  tokenize_turns(
      c, std::move(model), std::move(turns),
      [c, m = std::move(m), done = std::move(done)](Outcome<std::vector<TokenizedTurn>> t) mutable {
        if (!t) return done(fail<GeneratedTokens>(std::move(t).error()));
        req::RecipeTokenizedChatRequest r;
        r.model_tag = m.inner->key();
        // Copied, not moved: the tokenized turns are also part of the final result and move into
        // the next callback below.
        r.turns = *t;
        r.create_params = m.create_params;
        r.stream = false;
        // Copied before `m` moves into the detokenize callback, so that this send still has a
        // model to go through.
        auto step = m;
        Done<TokenCreateResponse> detokenize_reply =
            [c, m = std::move(m), done = std::move(done),
             tokenized = std::move(*t)](Outcome<TokenCreateResponse> reply) mutable {
              if (!reply) return done(fail<GeneratedTokens>(std::move(reply).error()));
              // The ids are copied out because the whole reply, its data included, is moved into
              // the last callback and returned to the caller.
              auto ids = reply->data;
              detokenize(
                  c, std::move(m), std::move(ids),
                  [done = std::move(done), tokenized = std::move(tokenized),
                   reply = std::move(*reply)](Outcome<std::string> text) mutable {
                    if (!text) return done(fail<GeneratedTokens>(std::move(text).error()));
                    done(GeneratedTokens{std::move(tokenized), std::move(reply), std::move(*text)});
                  });
            };
        send<Response::kTokenCreateResponse>(c, std::move(step), std::move(r),
                                             std::move(detokenize_reply));
      });
}

// Maps the fragments one by one in reply order; a fragment of a kind without a case here adds
// nothing to the result.
std::vector<req::TurnContentFragment> fragments_from_response(const GenerateResponse& reply) {
  std::vector<req::TurnContentFragment> out;
  out.reserve(reply.fragments.size());
  for (const auto& f : reply.fragments) {
    switch (f.kind()) {
      case resp::GenerateResponseFragment::kText:
        out.push_back(
            req::TurnContentFragment::text(*f.get<resp::GenerateResponseFragment::kText>()));
        break;
      case resp::GenerateResponseFragment::kReasoning:
        out.push_back(req::TurnContentFragment::reasoning(
            *f.get<resp::GenerateResponseFragment::kReasoning>()));
        break;
      case resp::GenerateResponseFragment::kFunctionCall: {
        const auto& fc = *f.get<resp::GenerateResponseFragment::kFunctionCall>();
        out.push_back(req::TurnContentFragment::function_call(fc.call_id, fc.name, fc.arguments));
        break;
      }
    }
  }
  // Covers a reply without fragments as well as one where no fragment was converted, so the turn
  // content has at least one entry.
  if (out.empty()) out.push_back(req::TurnContentFragment::text(std::string()));
  return out;
}

void dealloc(CallerRef c, InferenceModel m, Done<Unit> done) {
  m.inner->dealloc(*c, [done = std::move(done)](corvane_core::CallStatus s) {
    if (!s) return done(fail<Unit>(s.error()));
    done(Unit{});
  });
}

namespace {

using Reader = std::shared_ptr<corvane_core::StreamReader>;

// Waits for the next stream item for `c`; `take` runs with the item (nothing when the stream
// has ended) only while the caller is there, so a caller that left leaves the item queued.
void next_item(const CallerRef& c, const Reader& reader,
               std::function<void(std::optional<WorkerReply>)> take) {
  // A caller that has already left ends the operation here: no wait is registered, and `take`,
  // with the completion it holds, never runs.
  if (!c->on_leave([reader] { reader->forget_waiter(); })) return;
  reader->when_ready([c, reader, take = std::move(take)]() mutable {
    std::optional<WorkerReply> item;
    bool ended = false;
    if (!c->unless_gone([&] {
          // The item is taken inside `unless_gone`, so a departure cannot fall between the check
          // and the removal from the queue. The end of the stream is asked for only when there was
          // no item, so queued items are delivered before the end is reported.
          item = reader->take();
          if (!item) ended = reader->finished();
        }))
      return;
    // A wake-up with nothing queued yet (a drained reader still reading): wait again.
    if (!item && !ended) return next_item(c, reader, std::move(take));
    // Runs after `unless_gone` has returned, because `take` may wait for the next item through the
    // same caller or complete the operation.
    take(std::move(item));
  });
}

// Reads a load stream to its result, skipping progress.
void drain_load(CallerRef c, Reader reader, Done<Unit> done) {
  // Each round handles one item. A progress item starts another round and hands `done` on to it;
  // every other outcome calls `done` and registers no further wait, so the completion runs at most
  // once.
  next_item(c, reader,
            [c, reader, done = std::move(done)](std::optional<WorkerReply> item) mutable {
              if (!item) return done(fail<Unit>(CallError::client_error("No response")));
              if (auto* text = item->error()) return done(fail<Unit>(StreamText{*text}));
              const Response& r = *item->response();
              if (r.kind() == Response::kProgress) return drain_load(c, reader, std::move(done));
              if (const auto* u = std::get_if<resp::UnitResult>(&r.value)) {
                auto st = ostrelin_shared::client::from_unit_result(*u);
                if (!st) return done(fail<Unit>(st.error()));
                return done(Unit{});
              }
              done(fail<Unit>(CallError::client_error("Internal Error, wrong type")));
            });
}

}  // namespace

void load(CallerRef c, InferenceModel m, std::string path, Done<Unit> done) {
  auto& bundle = *m.inner->client();
  auto rx = bundle.client->push_stream(req::Request(req::Load{std::move(path), m.inner->key()}));
  // A request that could not be pushed is reported at once, on the thread that called `load`.
  if (!rx) return done(fail<Unit>(std::move(rx).error()));
  drain_load(std::move(c), std::make_shared<corvane_core::StreamReader>(std::move(*rx), bundle.rt),
             std::move(done));
}

Outcome<float> apply_progress(SpawnFuture& f, std::optional<WorkerReply> item) {
  if (!item) return fail<float>(CallError::client_error("No response"));
  if (auto* text = item->error()) return fail<float>(StreamText{*text});
  const Response& r = *item->response();
  if (const auto* p = std::get_if<resp::ProgressResponse>(&r.value)) {
    // A report of 3 out of 4 stores 0.75. A report of 4 out of 4 stores exactly 1.0, the value
    // that `progress_step` and `GetModel::step` take as complete.
    f.progress = static_cast<float>(p->current.value) / static_cast<float>(p->total.value);
    return f.progress;
  }
  if (const auto* u = std::get_if<resp::UnitResult>(&r.value)) {
    if (const auto* e = u->error()) {
      // The worker's messages become one text, so "a" and "b" give "a; b". The stored progress
      // stays as it was on this failure.
      std::string joined;
      for (std::size_t i = 0; i < e->msg.size(); ++i) {
        if (i) joined += "; ";
        joined += e->msg[i];
      }
      return fail<float>(CallError::client_error(std::move(joined)));
    }
    // A successful result sets exactly 1.0 whatever the last report was, so later steps answer
    // from the stored value without reading the stream.
    f.progress = 1.0f;
    return 1.0f;
  }
  return fail<float>(CallError::client_error("Internal Error, wrong type"));
}

namespace {

// Runs `wake` once the stream has an item or has ended, unless the caller has left; takes
// nothing.
void wake_when_ready(const CallerRef& c, const Reader& reader, const Wake& wake) {
  // The departure hook goes in before the waiter, and the waiter is set only under `unless_gone`.
  // A caller leaving between the two therefore leaves no waiter behind, and one leaving later has
  // it removed by the hook.
  if (!c->on_leave([reader] { reader->forget_waiter(); })) return;
  c->unless_gone([&] { reader->when_ready(wake); });
}

}  // namespace

std::optional<Outcome<float>> progress_step(const CallerRef& c, SpawnFuture& f, const Wake& wake) {
  // A spawn started before this process forked: the parent's threads fill its stream, and may
  // have held its lock at the fork.
  if (const auto& client = f.inner->client(); client->rt && client->rt->inherited())
    return fail<float>(corvane_core::session_of_another_process());
  // Stays empty in two cases: the step has to wait, or the caller has left and the block below did
  // not run.
  std::optional<Outcome<float>> out;
  Reader reader;
  // Taken and applied under the future's lock, and never for a caller that has left.
  c->unless_gone([&] {
    std::lock_guard lock(f.mu);
    // Checked before the stream is touched: once the result has been read, an ended stream would
    // otherwise be reported as "No response" for a spawn that succeeded.
    if (f.progress == 1.0f) {
      out = Outcome<float>(1.0f);
    } else if (auto item = f.stream->take()) {
      out = apply_progress(f, std::move(item));
    } else if (f.stream->finished()) {
      // The stream ended with nothing left to take and without completing, which `apply_progress`
      // turns into the "No response" failure.
      out = apply_progress(f, std::nullopt);
    } else {
      reader = f.stream;
    }
  });
  // Waiting is arranged only after the future's lock and the `unless_gone` block are released,
  // since `wake_when_ready` enters the caller again.
  if (reader) wake_when_ready(c, reader, wake);
  return out;
}

// Shared by `GetModel` and the reply's callback, so it outlives whichever goes first. The mutex is
// needed because the callback may run on a runtime thread while a step reads `info`.
struct GetModel::Reply {
  std::mutex mu;
  std::optional<corvane_core::CallResult<resp::ModelInfoResponse>> info;
};

GetModel::GetModel(CallerRef c, std::shared_ptr<SpawnFuture> f)
    : c_(std::move(c)), f_(std::move(f)) {}

// `reply_` tells the two phases apart: while it is null the step reads spawn progress, and once it
// is set the model-info request is out and the step only looks for its answer.
std::optional<Outcome<InferenceModel>> GetModel::step(const Wake& wake) {
  if (!reply_) {
    // Every item already there is read in this step; the loop ends on the first exact 1.0.
    for (;;) {
      // One item per round: reports of 0.25, 0.75 and 1.0 already queued take three rounds within
      // a single step.
      auto p = progress_step(c_, *f_, wake);
      if (!p) return std::nullopt;
      if (!*p) return fail<InferenceModel>(std::move(*p).error());
      if (**p == 1.0f) break;
    }
    // Set before the call because the callback captures it and may run during the call itself.
    // While it is set, later steps skip this branch and do not send the request again.
    reply_ = std::make_shared<Reply>();
    req::GetModelInfoRequest r{f_->inner->key()};
    // The reply's callback holds no model: the future, and with it the model core, stays with
    // the caller, so its last release never happens on the thread that delivers the reply.
    corvane_core::call<Response::kModelInfoResponse>(
        *c_, *f_->inner->client()->client, std::move(r),
        [reply = reply_, wake](corvane_core::CallResult<resp::ModelInfoResponse> info) {
          {
            // The lock is released before `wake` runs, so a step resumed by it can take the same
            // mutex.
            std::lock_guard lock(reply->mu);
            reply->info = std::move(info);
          }
          wake();
        });
  }
  // Also reached right after sending, so an answer that came in during the call is returned by
  // this same step.
  std::optional<corvane_core::CallResult<resp::ModelInfoResponse>> info;
  {
    std::lock_guard lock(reply_->mu);
    info.swap(reply_->info);
  }
  if (!info) return std::nullopt;  // not in yet: `wake` runs when it is
  // With `reply_` cleared, another step after the result would find the progress at 1.0 and send
  // the model-info request again.
  reply_.reset();
  if (!*info) return fail<InferenceModel>(std::move(*info).error());
  InferenceModel v;
  {
    // The parameters and the core are copied under the future's lock, and the future keeps its
    // own.
    std::lock_guard lock(f_->mu);
    v.create_params = f_->create_params;
    v.inner = f_->inner;
  }
  v.is_scalar = (*info)->scalar_head;
  return v;
}

}  // namespace model_calls
