// The wallet page's refresh on large wallets: a full table rebuild, and a refresh whose table
// fingerprint is unchanged (which must skip the tables).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <utility>

#include "core/wallet.h"
#include "gui/theme.h"
#include "gui/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

// One shown window per (addresses, outputs), built once: deriving 10,000 addresses is slow.
ZUTWalletWindow& window_for(int64_t n_addresses, int64_t n_utxos) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<ZUTWalletWindow>> windows;
  auto& slot = windows[{n_addresses, n_utxos}];
  if (slot) return *slot;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  int64_t have = static_cast<int64_t>(wallet->addresses().size());
  if (n_addresses > have) wallet->_generate_addresses(static_cast<uint32_t>(n_addresses - have));
  auto book = wallet->addresses();
  const int64_t per_address = n_utxos / n_addresses;
  for (int64_t a = 0; a < n_addresses; ++a) {
    std::vector<UTXO> outputs;
    for (int64_t k = 0; k < per_address; ++k) {
      UTXO u;
      char txid[65];
      std::snprintf(txid, sizeof txid, "%032llx%032llx", static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(k));
      u.txid = txid;
      u.vout = static_cast<uint32_t>(k);
      u.value = 1'000'000 + a * 7 + k;
      u.height = 1000 + a;
      outputs.push_back(u);
    }
    int64_t total = 0;
    for (const auto& u : outputs) total += u.value;
    wallet->_replace_address_state(book[a].scripthash, {total, 0}, outputs, std::nullopt);
  }
  slot = std::make_unique<ZUTWalletWindow>();
  slot->wallet = std::move(wallet);
  slot->show();
  slot->_show_wallet();
  QApplication::processEvents();
  return *slot;
}

void BM_RefreshRebuild(benchmark::State& state) {
  ZUTWalletWindow& w = window_for(state.range(0), state.range(1));
  for (auto _ : state) {
    w._tables_fp.reset();
    w.refresh();
    QApplication::processEvents();  // the deferred header measuring and layout belong to the cost
  }
  state.counters["rows"] = static_cast<double>(state.range(0) + state.range(1));
}

void BM_RefreshUnchanged(benchmark::State& state) {
  ZUTWalletWindow& w = window_for(state.range(0), state.range(1));
  for (auto _ : state) {
    w.refresh();
    QApplication::processEvents();
  }
}

BENCHMARK(BM_RefreshRebuild)->Args({1'000, 5'000})->Args({10'000, 50'000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshUnchanged)->Args({1'000, 5'000})->Args({10'000, 50'000})->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own: the window needs a QApplication, offscreen unless a platform is chosen.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir wallets;
  qputenv("ZUT_WALLETS_DIR", wallets.path().toUtf8());
  // The window starts its bridge: keep it on this machine, at a port where nobody listens.
  AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  QApplication app(argc, argv);
  install_app_theme(app);  // the style, palette and filter the program runs with
  init_app_dirs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
