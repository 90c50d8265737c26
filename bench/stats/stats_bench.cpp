// The counting operations sit on every message and on every Login and
// Storage request, so they must cost about what one atomic add costs. Each
// case runs from 1 and from 8 threads; the bare add on one shared counter
// is the yardstick (aim: within 2x of it at 8 threads).
#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "server/stats/stats.h"

namespace {

std::atomic<int64_t> gBare{0};

void BareAtomicAdd(benchmark::State& state) {
  for (auto _ : state) gBare.fetch_add(1, std::memory_order_relaxed);
}

void RecordInbound(benchmark::State& state) {
  for (auto _ : state) stats::RecordInbound();
}

void RecordOutboundN(benchmark::State& state) {
  for (auto _ : state) stats::RecordOutboundN(3);
}

void RecordSingleChat(benchmark::State& state) {
  for (auto _ : state) stats::RecordSingleChat();
}

void RecordPushTotal(benchmark::State& state) {
  for (auto _ : state) stats::RecordPushTotal();
}

// A request's pair: in at the start, out at the end (two operations).
void LoadIncDecLogin(benchmark::State& state) {
  for (auto _ : state) {
    stats::LoadInc("Login");
    stats::LoadDec("Login");
  }
}

void BareAtomicAddTwice(benchmark::State& state) {
  for (auto _ : state) {
    gBare.fetch_add(1, std::memory_order_relaxed);
    gBare.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The rate sampler runs beside the counting in the server; here the first
// thread turns the ring every 100,000 of its counts.
void RecordInboundWhileSampling(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    stats::RecordInbound();
    if (state.thread_index() == 0 && ++n % 100000 == 0) stats::qpsCalculator();
  }
}

}  // namespace

BENCHMARK(BareAtomicAdd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RecordInbound)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RecordOutboundN)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RecordSingleChat)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RecordPushTotal)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RecordInboundWhileSampling)->Threads(8)->UseRealTime();
BENCHMARK(BareAtomicAddTwice)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LoadIncDecLogin)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
