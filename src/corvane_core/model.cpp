#include "corvane_core/model.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared_tracing/event.hpp"

namespace corvane_core {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;

namespace {

void warn_drop_failure(const CallError& e) {
  const std::string text = "Error when deallocating model in drop: " + e.pretty_debug();
  shared_tracing::event(shared_tracing::Level::warn, kModelTarget, text);
}

}  // namespace

void dealloc(ClientAndRT& client, std::string key, DoneVoid done) {
  unit_push(*client.client, req::DeallocModelRequest{std::move(key)}, std::move(done));
}

bool InnerModel::claim_release() {
  bool expected = false;
  return deallocated_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void InnerModel::dealloc(DoneVoid done) {
  if (!claim_release()) return done({});
  corvane_core::dealloc(*client_, key_, std::move(done));
}

InnerModel::~InnerModel() {
  if (!claim_release() || !client_) return;
  auto bundle = client_;
  if (bundle->rt && bundle->rt->in_worker_thread()) {
    // Blocking here could hold up the very reader that delivers the answer; report it later.
    corvane_core::dealloc(*bundle, key_, [bundle](CallStatus s) {
      if (!s) warn_drop_failure(s.error());
    });
    return;
  }
  auto [tx, rx] = rt::oneshot<CallStatus>();
  auto sender = std::make_shared<rt::OneshotSender<CallStatus>>(std::move(tx));
  corvane_core::dealloc(*bundle, key_, [sender](CallStatus s) { sender->send(std::move(s)); });
  std::optional<CallStatus> outcome;
  run_blocking([&] { rx.recv_until(std::chrono::steady_clock::time_point::max(), outcome); });
  if (!outcome) {
    warn_drop_failure(CallError::receive_closed());
  } else if (!*outcome) {
    warn_drop_failure(outcome->error());
  }
}

void StreamReader::when_ready(std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    if (items_.empty() && !ended_) {
      waiter_ = std::move(ready);
      if (reading_) return;
      reading_ = true;
      ready = nullptr;
    }
  }
  if (ready) return ready();
  boost::asio::co_spawn(
      runtime_->executor(),
      [self = shared_from_this()]() -> boost::asio::awaitable<void> {
        auto item = co_await self->rx_.recv();
        std::function<void()> w;
        {
          std::lock_guard lock(self->mu_);
          if (item) {
            self->items_.push_back(std::move(*item));
          } else {
            self->ended_ = true;
          }
          self->reading_ = false;
          w = std::exchange(self->waiter_, nullptr);
        }
        if (w) w();
      },
      boost::asio::detached);
}

bool StreamReader::finished() {
  std::lock_guard lock(mu_);
  return ended_ && items_.empty();
}

std::optional<WorkerReply> StreamReader::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto v = std::move(items_.front());
  items_.pop_front();
  return v;
}

CallResult<SpawnFuture> spawn(const ModelBuilder& b, const std::string& name,
                              std::optional<std::uint32_t> train_max_batch_size) {
  std::optional<std::string> key;
  if (!train_max_batch_size) key = provider_key(b);
  auto cmd = spawn_command(b, name, train_max_batch_size, std::move(key));
  auto rx = b.client->client->push_stream(req::Request(std::move(cmd)));
  if (!rx) return wire::unexpected(std::move(rx).error());
  SpawnFuture f;
  f.stream = std::make_shared<StreamReader>(std::move(*rx), b.client->rt);
  f.inner = std::make_shared<InnerModel>(name, b);
  f.create_params = b.inf_info.create_params;
  return f;
}

OpResult<float> apply_progress(SpawnFuture& f, std::optional<WorkerReply> item) {
  if (!item) return wire::unexpected(OpError{CallError::client("No response")});
  if (auto* text = item->error()) return wire::unexpected(OpError::http(*text));
  const Response& r = *item->response();
  if (const auto* p = std::get_if<resp::ProgressResponse>(&r.value)) {
    f.progress = static_cast<float>(p->current.value) / static_cast<float>(p->total.value);
    return f.progress;
  }
  if (const auto* u = std::get_if<resp::UnitResult>(&r.value)) {
    if (const auto* e = u->error()) {
      std::string joined;
      for (std::size_t i = 0; i < e->msg.size(); ++i) {
        if (i) joined += "; ";
        joined += e->msg[i];
      }
      return wire::unexpected(OpError{CallError::client(std::move(joined))});
    }
    f.progress = 1.0f;
    return 1.0f;
  }
  return wire::unexpected(OpError{CallError::client("Internal Error, wrong type")});
}

void model_info(const InnerModel& m, Done<bool> done) {
  better_push<resp::ModelInfoResponse>(
      *m.client()->client, req::GetModelInfoRequest{m.key()},
      [done = std::move(done)](CallResult<resp::ModelInfoResponse> r) {
        if (!r) return done(wire::unexpected(std::move(r).error()));
        done(r->scalar_head);
      });
}

namespace {

// Reads a load stream to its result, skipping progress.
void drain_load(std::shared_ptr<StreamReader> s, std::function<void(OpResult<bool>)> done) {
  s->when_ready([s, done = std::move(done)]() mutable {
    for (;;) {
      auto item = s->take();
      if (!item) {
        if (!s->finished()) return drain_load(s, std::move(done));
        return done(wire::unexpected(OpError{CallError::client("No response")}));
      }
      if (auto* text = item->error()) return done(wire::unexpected(OpError::http(*text)));
      const Response& r = *item->response();
      if (r.kind() == Response::kProgress) continue;
      if (const auto* u = std::get_if<resp::UnitResult>(&r.value)) {
        auto st = from_unit_result(*u);
        if (!st) return done(wire::unexpected(OpError{st.error()}));
        return done(true);
      }
      return done(wire::unexpected(OpError{CallError::client("Internal Error, wrong type")}));
    }
  });
}

}  // namespace

void load(const InferenceModel& m, std::string path, std::function<void(OpResult<bool>)> done) {
  auto& bundle = *m.inner->client();
  auto rx = bundle.client->push_stream(req::Request(req::Load{std::move(path), m.inner->key()}));
  if (!rx) return done(wire::unexpected(OpError{std::move(rx).error()}));
  auto reader = std::make_shared<StreamReader>(std::move(*rx), bundle.rt);
  drain_load(std::move(reader), std::move(done));
}

void tokenize(const InferenceModel& m, std::string text, Done<std::vector<std::uint32_t>> done) {
  better_push<std::vector<std::uint32_t>>(*m.inner->client()->client,
                                          req::TokenizeRequest{m.inner->key(), std::move(text)},
                                          std::move(done));
}

void detokenize(const InferenceModel& m, std::vector<std::uint32_t> ids, Done<std::string> done) {
  better_push<std::string>(*m.inner->client()->client,
                           req::DetokenizeRequest{m.inner->key(), std::move(ids)}, std::move(done));
}

void tokenize_turns(const InferenceModel& m, std::vector<Turn> turns,
                    Done<std::vector<TokenizedTurn>> done) {
  better_push<std::vector<TokenizedTurn>>(
      *m.inner->client()->client, req::TokenizeThreadRequest{m.inner->key(), std::move(turns)},
      std::move(done));
}

void serialize_turns(const InferenceModel& m, std::vector<WeightedTurn> turns,
                     Done<resp::SerializedThread> done) {
  better_push<resp::SerializedThread>(
      *m.inner->client()->client,
      req::SerializeStringThreadRequest{m.inner->key(), std::move(turns)}, std::move(done));
}

void serialize_tokenized_turns(const InferenceModel& m,
                               std::vector<req::WeightedTokenizedTurn> turns,
                               Done<resp::SerializedThread> done) {
  better_push<resp::SerializedThread>(
      *m.inner->client()->client,
      req::SerializeTokenizedThreadRequest{m.inner->key(), std::move(turns)}, std::move(done));
}

void thread_with_tools(const InferenceModel& m, std::vector<Turn> turns,
                       std::vector<std::string> tool_uris, Done<std::vector<Turn>> done) {
  req::RecipeChatRequest r;
  r.model_tag = m.inner->key();
  r.turns = std::move(turns);
  r.create_params = m.create_params;
  r.create_params.tool_uris = std::move(tool_uris);
  r.stream = false;
  r.tools = m.tools;
  better_push<std::vector<Turn>>(*m.inner->client()->client,
                                 req::ThreadWithToolsRequest{std::move(r)}, std::move(done));
}

void chat(const InferenceModel& m, std::vector<Turn> turns, Done<GenerateResponse> done) {
  req::RecipeChatRequest r;
  r.model_tag = m.inner->key();
  r.turns = std::move(turns);
  r.create_params = m.create_params;
  r.stream = !m.create_params.tool_uris.empty();
  r.tools = m.tools;
  better_push<GenerateResponse>(*m.inner->client()->client, std::move(r), std::move(done));
}

void tokenized_chat(const InferenceModel& m, std::vector<TokenizedTurn> turns,
                    Done<TokenCreateResponse> done) {
  req::RecipeTokenizedChatRequest r;
  r.model_tag = m.inner->key();
  r.turns = std::move(turns);
  r.create_params = m.create_params;
  r.stream = false;
  better_push<TokenCreateResponse>(*m.inner->client()->client, std::move(r), std::move(done));
}

void string_create(const InferenceModel& m, std::string prompt, Done<GenerateResponse> done) {
  req::GenerateRequest r;
  r.prompt = std::move(prompt);
  r.model_tag = m.inner->key();
  r.create_params = m.create_params;
  r.streaming = false;
  better_push<GenerateResponse>(*m.inner->client()->client, std::move(r), std::move(done));
}

void token_create(const InferenceModel& m, std::vector<std::uint32_t> prompt,
                  Done<TokenCreateResponse> done) {
  req::TokenCreate r;
  r.model_tag = m.inner->key();
  r.prompt = std::move(prompt);
  r.create_params = m.create_params;
  better_push<TokenCreateResponse>(*m.inner->client()->client, std::move(r), std::move(done));
}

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
        const auto& c = *f.get<resp::GenerateResponseFragment::kFunctionCall>();
        out.push_back(req::TurnContentFragment::function_call(c.call_id, c.name, c.arguments));
        break;
      }
    }
  }
  if (out.empty()) out.push_back(req::TurnContentFragment::text(std::string()));
  return out;
}

}  // namespace corvane_core
