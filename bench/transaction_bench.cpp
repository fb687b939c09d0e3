// Building and signing payments against the bare signature operations they contain.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

// The first benchmark argument indexes this array, and Args counts it from 0 to 2, so the array
// and that loop bound must change together.
const AddressKind KINDS[] = {AddressKind::p2pkh, AddressKind::p2wpkh, AddressKind::p2pq};

struct Fixture {
  std::vector<UTXO> coins;
  std::map<std::string, KeyPair> keys;
  std::string change;
};

Fixture make_fixture(AddressKind kind, int n) {
  // Runs once, on the first call. Later fixtures share the wallet, and each adds a new address to
  // it. The library is looked for beside the executable, so the working directory does not matter.
  static auto wallet = [] {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    _set_oqs_candidates(std::vector<std::string>{(dir / "libzut_mldsa44.so").string()});
    return ZUTWallet::from_mnemonic(zut::test::PHRASE);
  }();
  Fixture f;
  std::string addr = wallet->new_address(kind);
  auto info = *wallet->get_address_info(addr);
  f.keys[addr] = {info.privkey, info.pubkey};
  f.change = wallet->get_change_address(kind);
  for (int i = 0; i < n; ++i) f.coins.push_back(test::coin(info, i + 1, COIN));
  return f;
}

void BM_BuildAndSign(benchmark::State& st) {
  const AddressKind kind = KINDS[st.range(0)];
  Fixture f = make_fixture(kind, static_cast<int>(st.range(1)));
  TxBuilder b;
  // The amount is half a coin short of the total. For n = 10 it is 9.5 coins, which nine inputs
  // cannot cover, so all ten are signed and the rest is left for fee and change.
  for (auto _ : st)
    benchmark::DoNotOptimize(b.build(f.coins, f.change, (st.range(1) - 1) * COIN + COIN / 2, f.change, f.keys));
  st.SetLabel(std::string(kind_name(kind)));
}

// The signatures alone: one per input, over a fixed digest.
void BM_BareSignatures(benchmark::State& st) {
  const AddressKind kind = KINDS[st.range(0)];
  Fixture f = make_fixture(kind, 1);
  // The fixture holds exactly one key, so begin() is that key; the references point into f, which
  // must outlive the loop.
  const auto& [priv, pub] = f.keys.begin()->second;
  const Bytes digest(32, 7);
  for (auto _ : st)
    for (int i = 0; i < st.range(1); ++i)
      benchmark::DoNotOptimize(kind == AddressKind::p2pq ? sign_pq(digest, priv) : sign_transaction(digest, priv));
  st.SetLabel(std::string(kind_name(kind)));
}

// Three kinds by three input counts give nine runs of each benchmark, so the two can be compared
// pair by pair.
void Args(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < 3; ++k)
    for (int n : {1, 10, 100}) b->Args({k, n});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BuildAndSign)->Apply(Args);
BENCHMARK(BM_BareSignatures)->Apply(Args);

}  // namespace
