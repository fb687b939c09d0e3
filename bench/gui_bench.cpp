// The wallet page's refresh on large wallets: after a change to the wallet (one coin's value), a
// new reading of the wallet and every part redrawn from it; and a refresh that finds nothing
// changed, which must keep the last reading and redraw nothing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <utility>

#include "core/wallet.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

// One shown window per (addresses, outputs), built once: deriving 10,000 addresses is slow.
// Released before the application object goes.
std::map<std::pair<int64_t, int64_t>, std::unique_ptr<ZUTWalletWindow>> windows;

ZUTWalletWindow& window_for(int64_t n_addresses, int64_t n_utxos) {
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
  slot->set_wallet(std::move(wallet));
  slot->show();
  slot->_show_wallet();
  QApplication::processEvents();
  return *slot;
}

// The first address's state with its first coin worth one satoshi more or less than before, as a
// synchronisation writes it: a change the next reading has to show.
void change_first_coin(ZUTWallet& wallet) {
  const auto book = wallet.addresses();
  std::vector<UTXO> outputs;
  for (const auto& u : wallet.utxos())
    if (u.address == book[0].address) outputs.push_back(u);
  if (outputs.empty()) return;
  outputs[0].value += outputs[0].value % 2 == 0 ? 1 : -1;
  int64_t total = 0;
  for (const auto& u : outputs) total += u.value;
  wallet._replace_address_state(book[0].scripthash, {total, 0}, outputs, std::nullopt);
}

void BM_RefreshAfterChange(benchmark::State& state) {
  ZUTWalletWindow& w = window_for(state.range(0), state.range(1));
  uint64_t redrawn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_first_coin(*w.wallet());
    const uint64_t before = w.figures().figures().generation;
    state.ResumeTiming();
    w._refresh_ui();
    QApplication::processEvents();  // the deferred header measuring and layout belong to the cost
    state.PauseTiming();
    if (w.figures().figures().generation != before) ++redrawn;
    state.ResumeTiming();
  }
  if (redrawn != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a change was not read again");
  state.counters["rows"] = static_cast<double>(state.range(0) + state.range(1));
}

void BM_RefreshUnchanged(benchmark::State& state) {
  ZUTWalletWindow& w = window_for(state.range(0), state.range(1));
  w._refresh_ui();
  QApplication::processEvents();
  const uint64_t shown = w.figures().figures().generation;
  for (auto _ : state) {
    w._refresh_ui();
    QApplication::processEvents();
  }
  if (w.figures().figures().generation != shown) state.SkipWithError("an unchanged wallet was read again");
}

BENCHMARK(BM_RefreshAfterChange)->Args({1'000, 5'000})->Args({10'000, 50'000})->Unit(benchmark::kMillisecond);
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
  windows.clear();
  return 0;
}
