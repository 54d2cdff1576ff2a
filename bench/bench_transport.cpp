// The transport's per-message work: encoding a request frame, decoding a reply frame, ordering
// received messages, the send history's acknowledgement, and the runtime's channels.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "nodra/frames.hpp"
#include "nodra/state.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace {

namespace op = ostrelin_shared::ostrelin_protocol;
using P = op::OstrelinProtocol;
using Client = nodra::ClientMessage<P>;
using Server = nodra::ServerMessage<P>;
namespace rq = ostrelin_shared::requests;
namespace rs = ostrelin_shared::responses;

// A tokenize-sized request: a model tag and a 4,000-character text.
Client request(std::uint64_t seq) {
  rq::TokenizeRequest t{"model", std::string(4000, 'x')};
  return Client(Client::Request{{seq, rq::Request(rq::FrontRequest(rq::FrontRequestWithTag(t)))}});
}

// A reply of 4,000 token ids.
Server reply(std::uint64_t seq) {
  std::vector<std::uint32_t> ids(4000);
  std::mt19937 rng(3);
  for (auto& x : ids) x = rng() % 151'936;
  return Server(Server::Response{{seq, {rs::WorkerReply::ok(rs::Response(std::move(ids))), seq}}});
}

void BM_EncodeRequest(benchmark::State& state) {
  const auto ct = static_cast<nodra::ContentType>(state.range(0));
  const nodra::Frame<Client> f(request(1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto b = nodra::to_bytes(f, ct);
    bytes += b->size();
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeRequest)->Arg(0)->Arg(1);

void BM_DecodeReply(benchmark::State& state) {
  const auto ct = static_cast<nodra::ContentType>(state.range(0));
  const auto bytes = *nodra::to_bytes(nodra::Frame<Server>(reply(1)), ct);
  for (auto _ : state) {
    auto f = nodra::decode_server_message<P>(bytes, false, ct);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_DecodeReply)->Arg(0)->Arg(1);

// GCC 12 sees the copy of the held std::variant inside `m` as maybe uninitialized (a known
// false positive of its variant copy constructor once enough is inlined).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Received messages in order, and in blocks of 64 arriving in reverse.
void BM_ReceiveOrder(benchmark::State& state) {
  const bool reversed = state.range(0) != 0;
  const Server m(Server::Closed{{0, {}}});
  for (auto _ : state) {
    nodra::State<Server> s;
    for (std::uint64_t base = 1; base <= 4096; base += 64)
      for (std::uint64_t i = 0; i < 64; ++i) {
        const std::uint64_t seq = reversed ? base + 63 - i : base + i;
        benchmark::DoNotOptimize(s.process_recv_msg(seq, m));
      }
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
#pragma GCC diagnostic pop
BENCHMARK(BM_ReceiveOrder)->Arg(0)->Arg(1);

void BM_HistoryInsertAndAck(benchmark::State& state) {
  const std::string frame(256, 'f');
  for (auto _ : state) {
    nodra::State<Server> s;
    for (std::uint64_t n = 1; n <= 4096; ++n) {
      (void)s.insert_in_history(n, frame);
      if (n % 16 == 0) benchmark::DoNotOptimize(s.process_peer_ack({n - 8, {}}));
    }
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_HistoryInsertAndAck);

// Values from a producer thread to a receiving task on the runtime.
void BM_ChannelToTask(benchmark::State& state) {
  rt::Runtime runtime(2, "bench");
  constexpr int kValues = 100'000;
  for (auto _ : state) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kValues; ++i) {
        int v = i;
        (void)tx.send(std::move(v));
      }
    });
    auto n = rt::block_on(runtime, [](rt::Receiver<int> r) -> boost::asio::awaitable<int> {
      int count = 0;
      while (co_await r.recv()) ++count;
      co_return count;
    }(std::move(rx)));
    producer.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ChannelToTask)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
