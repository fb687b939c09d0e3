// ML-DSA-44 timings; read the _median rows. A signature takes a random
// number of rejection rounds, so sign is timed one call per repetition and
// its median is the median of single calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pq/mldsa44.h"

namespace {

using namespace zut::pq;

struct Keys {
  uint8_t pk[PK_BYTES];
  uint8_t sk[SK_BYTES];
  Keys() {
    uint8_t seed[SEED_BYTES] = {7};
    keypair_from_seed(pk, sk, seed);
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void BM_Keypair(benchmark::State& state) {
  uint8_t pk[PK_BYTES], sk[SK_BYTES];
  for (auto _ : state) {
    bool ok = keypair(pk, sk);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}

// A fresh message each call, so the round count varies as it does in use.
void BM_Sign(benchmark::State& state) {
  uint8_t sig[SIG_BYTES];
  uint8_t msg[32] = {};
  uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    msg[0] = static_cast<uint8_t>(i);
    msg[1] = static_cast<uint8_t>(i >> 8);
    bool ok = sign_hedged(sig, msg, sizeof msg, nullptr, 0, keys().sk);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}

void BM_Verify(benchmark::State& state) {
  uint8_t msg[32] = {1, 2, 3};
  uint8_t sig[SIG_BYTES];
  sign_hedged(sig, msg, sizeof msg, nullptr, 0, keys().sk);
  for (auto _ : state) {
    bool ok = verify(sig, SIG_BYTES, msg, sizeof msg, nullptr, 0, keys().pk, PK_BYTES);
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(BM_Keypair)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sign)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2000)->ReportAggregatesOnly(true);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
