// Wallet file save/load by book size, and coin selection / per-kind sums by output count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

// A wallet with n HD addresses (n >= 13): the 13 of a new wallet plus receive addresses.
std::unique_ptr<ZUTWallet> wallet_with(int64_t n) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  // For n = 1000 this adds 987 addresses to the first 13; for n = 13 the book is left as it is.
  if (n > 13) w->_generate_addresses(static_cast<uint32_t>(n - 13), false);
  return w;
}

// In a folder of this process's own: the wallet writes nowhere other users can write.
std::string bench_file(int64_t n) {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zut_wallet_bench_XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir + "/" + std::to_string(n) + ".zutw";
}

void BM_Save(benchmark::State& st) {
  auto w = wallet_with(st.range(0));
  std::string file = bench_file(st.range(0));
  for (auto _ : st) w->save(file, "bench password");
  std::filesystem::remove(file);
}
BENCHMARK(BM_Save)->Arg(13)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Load(benchmark::State& st) {
  std::string file = bench_file(st.range(0));
  // The file is written before the timed loop, so only the load is measured.
  wallet_with(st.range(0))->save(file, "bench password");
  for (auto _ : st) benchmark::DoNotOptimize(ZUTWallet::load(file, "bench password"));
  std::filesystem::remove(file);
}
BENCHMARK(BM_Load)->Arg(13)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// n confirmed outputs of mixed kinds and values spread over the book's first addresses.
std::unique_ptr<ZUTWallet> wallet_with_utxos(int64_t n) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  w->new_address(AddressKind::p2wpkh);
  auto book = w->addresses();
  std::vector<std::vector<UTXO>> per_address(book.size());
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    per_address[static_cast<size_t>(i) % book.size()].push_back(
        test::coin(std::to_string(i), static_cast<int64_t>(x % 1'000'000'000) + 1, 1000 + static_cast<int64_t>(x % 500),
                   x % 10 == 0));
  }
  for (size_t k = 0; k < book.size(); ++k)
    w->_replace_address_state(book[k].scripthash, {}, per_address[k], std::nullopt);
  return w;
}

void BM_CoinSelection(benchmark::State& st) {
  // The wallet and the target are prepared once, outside the timing; selection runs repeatedly on
  // the same state.
  auto w = wallet_with_utxos(st.range(0));
  // About half of everything: the walk goes deep.
  int64_t target = w->balance_by_type(1500).at(AddressKind::p2pkh) / 2;
  for (auto _ : st) benchmark::DoNotOptimize(w->get_utxos_for_amount(target, 1000, 1500));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_CoinSelection)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);

void BM_BalanceByType(benchmark::State& st) {
  auto w = wallet_with_utxos(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(w->balance_by_type(1500));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_BalanceByType)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// A BIP329 file of 100,000 lines (addresses, transactions, outputs) read and merged into a wallet,
// then the wallet saved with them (the size of the file as a counter).
std::string bip329_text(size_t lines) {
  auto w = wallet_with(1000);
  const auto book = w->get_all_addresses();
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064zx", i);
    switch (i % 3) {
      case 0:
        text += R"({"type":"addr","ref":")" + book[i % book.size()] + R"(","label":"address )" + std::to_string(i) +
                "\"}\n";
        break;
      case 1:
        text += R"({"type":"tx","ref":")" + std::string(txid) +
                R"(","label":"payment — rent"})"
                "\n";
        break;
      default:
        text += R"({"type":"output","ref":")" + std::string(txid) +
                R"(:1","label":"coin","spendable":true})"
                "\n";
    }
  }
  return text;
}

// As the window and the CLI import: the file read whole (a regular file, within its bound), then
// read line by line and merged.
void BM_Bip329Import(benchmark::State& st) {
  const std::string file = bench_file(st.range(0)) + ".jsonl";
  std::ofstream(file, std::ios::binary) << bip329_text(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    auto w = ZUTWallet::from_mnemonic(PHRASE);
    const Bip329Read read = read_bip329_file(file, w->network);
    benchmark::DoNotOptimize(w->merge_labels(read.records, false));
  }
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
  std::filesystem::remove(file);
}
BENCHMARK(BM_Bip329Import)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveWithLabels(benchmark::State& st) {
  auto w = wallet_with(1000);
  std::istringstream in(bip329_text(static_cast<size_t>(st.range(0))));
  w->merge_labels(read_bip329(in, w->network).records, false);
  const std::string file = bench_file(-st.range(0));
  for (auto _ : st) w->save(file, "bench password");
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
  std::filesystem::remove(file);
}
BENCHMARK(BM_SaveWithLabels)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
