// The engine thread's message queue (common/channel.hpp) against Boost.Asio's concurrent channel,
// both holding the SDK's own Message: what one post from the uplink or the C interface and its
// take by the engine thread cost, one at a time and as a burst of 64. The uplink posts at most
// one traffic report per 100 ms, so this is the queue's whole share of the packet path.
//
// Asio's channel only takes a fixed capacity; ours runs both unbounded (the message queue) and
// bounded (the worker's queues).
#include "common/channel.hpp"
#include "sdk/message.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

using vmsdk::Message;
using AsioChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

constexpr std::size_t kBurst = 64;

Message report(std::uint64_t count) { return vmsdk::message::TxBytes{count}; }

// range(0): the queue's capacity (0: unbounded); range(1): items posted before they are taken.
void BM_OurChannel(benchmark::State& state) {
  auto [sender, receiver] = vmsdk::make_channel<Message>(static_cast<std::size_t>(state.range(0)));
  const auto burst = static_cast<std::size_t>(state.range(1));
  std::uint64_t taken = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) {
      if (!sender.try_send(report(i))) {
        state.SkipWithError("a post was refused");
        return;
      }
    }
    for (std::size_t i = 0; i < burst; ++i) {
      auto item = receiver.try_receive();
      if (!item) {
        state.SkipWithError("an item went missing");
        return;
      }
      taken += std::get<vmsdk::message::TxBytes>(*item).count;
    }
  }
  benchmark::DoNotOptimize(taken);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}
BENCHMARK(BM_OurChannel)
    ->ArgNames({"capacity", "burst"})
    ->Args({0, 1})
    ->Args({kBurst, 1})
    ->Args({0, kBurst})
    ->Args({kBurst, kBurst});

void BM_AsioConcurrentChannel(benchmark::State& state) {
  boost::asio::io_context io;
  AsioChannel channel(io, static_cast<std::size_t>(state.range(0)));
  const auto burst = static_cast<std::size_t>(state.range(1));
  std::uint64_t taken = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) {
      if (!channel.try_send(boost::system::error_code{}, report(i))) {
        state.SkipWithError("a post was refused");
        return;
      }
    }
    for (std::size_t i = 0; i < burst; ++i) {
      const bool got = channel.try_receive([&](boost::system::error_code, Message item) {
        taken += std::get<vmsdk::message::TxBytes>(item).count;
      });
      if (!got) {
        state.SkipWithError("an item went missing");
        return;
      }
    }
  }
  benchmark::DoNotOptimize(taken);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}
BENCHMARK(BM_AsioConcurrentChannel)->ArgNames({"capacity", "burst"})->Args({kBurst, 1})->Args({kBurst, kBurst});

}  // namespace

BENCHMARK_MAIN();
