// How fast the local network checks and accepts one-input SegWit payments, against the bare
// signature verifications those checks contain. Reported: transactions accepted per second
// (target at least 1,000) and accept time over bare verification time (target at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/crypto.h"
#include "core/transaction.h"
#include "devnet/chain.h"

using namespace zut;

namespace {

constexpr size_t BATCH = 2000;

struct Fixture {
  devnet::Chain chain{60'000};
  std::vector<Bytes> raws;                            // the payments to accept
  std::vector<std::array<Bytes, 3>> sig_digest_key;  // what each payment's check verifies

  Fixture() {
    const Bytes key = sha256(Bytes{'b', 'e', 'n', 'c', 'h'});
    const Bytes pub = privkey_to_pubkey(key);
    const Bytes script = concat(Bytes{0x00, 0x14}, hash160(pub));
    const int64_t each = COIN;
    // One coin for the key, split into BATCH coins in one mined transaction.
    auto [fund_txid, fund_vout] = chain.fund(script, static_cast<int64_t>(BATCH + 1) * each);
    Transaction split;
    split.add_input(TxInput(fund_txid, fund_vout));
    for (size_t i = 0; i < BATCH; ++i) split.add_output(TxOutput(each, script));
    split.sign_input_p2wpkh(0, key, pub, static_cast<int64_t>(BATCH + 1) * each);
    const std::string split_id = chain.accept(split.serialize());
    chain.mine(1);
    const Bytes code = concat(concat(Bytes{0x76, 0xa9, 0x14}, hash160(pub)), Bytes{0x88, 0xac});
    for (size_t i = 0; i < BATCH; ++i) {
      Transaction tx;
      tx.add_input(TxInput(split_id, static_cast<uint32_t>(i)));
      tx.add_output(TxOutput(each - 10'000, script));
      tx.sign_input_p2wpkh(0, key, pub, each);
      raws.push_back(tx.serialize());
      sig_digest_key.push_back({tx.witnesses[0][0], tx._sighash_bip143(0, code, each), pub});
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double bare_seconds(const Fixture& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& [sig, digest, key] : f.sig_digest_key) benchmark::DoNotOptimize(verify_signature(sig, digest, key));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DevnetAcceptSegwitPayments(benchmark::State& st) {
  Fixture& f = fixture();
  double accept_sum = 0, bare_sum = 0;
  for (auto _ : st) {
    devnet::Chain c = f.chain;  // a fresh mempool for every round, copied outside the clock
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& raw : f.raws) benchmark::DoNotOptimize(c.accept(raw));
    const double accept = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(accept);
    accept_sum += accept;
    // The same signatures verified bare, right after, so that both see the same machine load.
    bare_sum += bare_seconds(f);
    if (c.mempool_size() != BATCH) st.SkipWithError("not every payment was accepted");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * BATCH));
  st.counters["tx_per_s"] = static_cast<double>(st.iterations() * BATCH) / accept_sum;
  st.counters["accept_us_per_tx"] = accept_sum / static_cast<double>(st.iterations() * BATCH) * 1e6;
  st.counters["bare_verify_us_per_tx"] = bare_sum / static_cast<double>(st.iterations() * BATCH) * 1e6;
  st.counters["accept_over_bare"] = accept_sum / bare_sum;
}
BENCHMARK(BM_DevnetAcceptSegwitPayments)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
