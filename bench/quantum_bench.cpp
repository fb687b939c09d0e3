// Quantum exposure of a large wallet, as the wallet page computes it on every refresh: the
// spent scripts of 10,000 transactions and the report over 1,000 addresses and 10,000 coins.
#include <benchmark/benchmark.h>

#include "core/transaction.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/quantum.h"
#include "tests/support/coins.h"

using namespace zut;

namespace {

constexpr int64_t TXS = 10'000;
constexpr uint32_t ADDRESSES = 1'000;

// Repeats the four little-endian bytes of i five times after the two-byte prefix, so different
// indices give different 22-byte scripts: i = 258 yields 02 01 00 00 over and over.
Bytes script_of(uint32_t i) {
  Bytes s = {0x00, 0x14};
  for (int k = 0; k < 20; ++k) s.push_back(static_cast<uint8_t>(i >> (8 * (k % 4))));
  return s;
}

std::string txid_of(int64_t i) { return test::txid_of(static_cast<uint64_t>(i) + 1); }

struct Fixture {
  WalletHistory history;
  std::vector<AddressInfo> book;
  std::vector<UTXO> utxos;
  Fixture() {
    std::unordered_map<std::string, int64_t> heights;
    std::unordered_set<std::string> scripts;
    for (uint32_t a = 0; a < ADDRESSES; ++a) {
      AddressInfo info;
      info.address = "addr" + std::to_string(a);
      info.script = script_of(a);
      info.addr_type = AddressKind::p2wpkh;
      scripts.insert(std::string(info.script.begin(), info.script.end()));
      book.push_back(info);
    }
    for (int64_t i = 0; i < TXS; ++i) {
      HistoryTx tx;
      // Every other transaction spends an output of the one before: half the addresses spend.
      if (i % 2 == 1) tx.inputs = {{txid_of(i - 1), 0}};
      // Transaction 1,234 pays address 234, so each address is paid ten times. ADDRESSES is even,
      // so the outputs spent, those of even i, belong to even-numbered addresses only: 500
      // scripts, each spent from ten times.
      tx.outputs = {{COIN, script_of(static_cast<uint32_t>(i % ADDRESSES))}};
      heights[txid_of(i)] = 1 + i;
      history._add_tx(txid_of(i), std::move(tx));
      // A coin is listed for every output, even one the next transaction spends, which keeps the
      // report's input at TXS coins.
      UTXO u;
      u.txid = txid_of(i);
      u.value = COIN;
      u.address = book[i % ADDRESSES].address;
      u.script = book[i % ADDRESSES].script;
      u.height = 1 + i;
      utxos.push_back(u);
    }
    history._set_entries(std::move(heights), std::move(scripts));
  }
};

// Built on the first call, which both benchmarks make before their timed loop; they share the one
// instance, so neither may change it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SpentScripts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.history.spent_scripts());
}
BENCHMARK(BM_SpentScripts)->Unit(benchmark::kMillisecond);

void BM_QuantumReport(benchmark::State& state) {
  Fixture& f = fixture();
  // Computed once outside the loop, so the time covers the report alone and not the scan
  // BM_SpentScripts measures.
  const auto spent = f.history.spent_scripts();
  for (auto _ : state) benchmark::DoNotOptimize(quantum_report(f.book, f.utxos, spent));
}
BENCHMARK(BM_QuantumReport)->Unit(benchmark::kMillisecond);

}  // namespace
