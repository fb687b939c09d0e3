#include <benchmark/benchmark.h>

#include "core/crypto.h"

using namespace zut;

namespace {

const HDKey& master() {
  static const HDKey m = HDKey::from_seed(mnemonic_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"));
  return m;
}

void BM_Bip32Child(benchmark::State& st) {
  const HDKey& m = master();
  uint32_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(m.child(i++ & 0x7fffffff));
}
BENCHMARK(BM_Bip32Child);

void BM_AddressAtFiveLevelPath(benchmark::State& st) {
  const HDKey& m = master();
  for (auto _ : st) benchmark::DoNotOptimize(pubkey_to_p2wpkh_address(m.derive("m/84'/60'/0'/0/7").pubkey));
}
BENCHMARK(BM_AddressAtFiveLevelPath);

void BM_Encode(benchmark::State& st) {
  const Bytes pub = master().pubkey;
  const Bytes pq(1312, 5);
  for (auto _ : st) {
    switch (st.range(0)) {
      case 0: benchmark::DoNotOptimize(pubkey_to_p2pkh_address(pub)); break;
      case 1: benchmark::DoNotOptimize(pubkey_to_p2wpkh_address(pub)); break;
      default: benchmark::DoNotOptimize(pubkey_to_pq_address(pq)); break;
    }
  }
  st.SetLabel(st.range(0) == 0 ? "p2pkh" : st.range(0) == 1 ? "p2wpkh" : "p2pq");
}
BENCHMARK(BM_Encode)->DenseRange(0, 2);

void BM_Decode(benchmark::State& st) {
  const Bytes pub = master().pubkey;
  const std::string addr = st.range(0) == 0   ? pubkey_to_p2pkh_address(pub)
                           : st.range(0) == 1 ? pubkey_to_p2wpkh_address(pub)
                                              : pubkey_to_pq_address(Bytes(1312, 5));
  for (auto _ : st) benchmark::DoNotOptimize(address_to_script(addr));
  st.SetLabel(st.range(0) == 0 ? "p2pkh" : st.range(0) == 1 ? "p2wpkh" : "p2pq");
}
BENCHMARK(BM_Decode)->DenseRange(0, 2);

}  // namespace
