// The send dialog on large wallets: one fee-display update (run on every keystroke in the
// amount field, it repeats the coin selection) and one MAX click.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "core/wallet.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

// A wallet whose n outputs are spread over 20 legacy and 20 SegWit addresses, built once per n.
ZUTWallet& wallet_with(int64_t n_utxos) {
  static std::map<int64_t, std::unique_ptr<ZUTWallet>> wallets;
  auto& slot = wallets[n_utxos];
  if (slot) return *slot;
  slot = ZUTWallet::from_mnemonic(PHRASE);
  slot->_generate_addresses(10);
  slot->_generate_segwit_addresses(20);
  std::vector<AddressInfo> book;
  for (const auto& a : slot->addresses())
    if (!a.is_change) book.push_back(a);
  const int64_t per_address = n_utxos / static_cast<int64_t>(book.size());
  for (size_t a = 0; a < book.size(); ++a) {
    std::vector<UTXO> outputs;
    int64_t total = 0;
    for (int64_t k = 0; k < per_address; ++k) {
      UTXO u;
      char txid[65];
      std::snprintf(txid, sizeof txid, "%032llx%032llx", static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(k));
      u.txid = txid;
      u.vout = static_cast<uint32_t>(k);
      u.value = 1'000'000 + static_cast<int64_t>(a) * 7919 + k * 13;
      u.height = 1000 + k;
      total += u.value;
      outputs.push_back(u);
    }
    slot->_replace_address_state(book[a].scripthash, {total, 0}, outputs, std::nullopt);
  }
  return *slot;
}

// Amount text: a share of the wallet's coins (in per cent), so that the selection takes about
// that share of the outputs.
QString amount_text(const ZUTWallet& w, int64_t percent) { return format_coins(w.balance_confirmed() / 100 * percent); }

void BM_FeeDisplayUpdate(benchmark::State& state) {
  ZUTWallet& w = wallet_with(state.range(0));
  SendDialog d(&w);
  d.amt_edit->setText(amount_text(w, state.range(1)));
  for (auto _ : state) d._update_fee_display();
  state.counters["utxos"] = static_cast<double>(w.utxo_count());
}

void BM_MaxClick(benchmark::State& state) {
  ZUTWallet& w = wallet_with(state.range(0));
  SendDialog d(&w);
  for (auto _ : state) d._set_max();
}

// Second argument: the amount as a share of the coins; 150 cannot be covered and scans them all.
BENCHMARK(BM_FeeDisplayUpdate)
    ->Args({10'000, 1})
    ->Args({10'000, 50})
    ->Args({10'000, 150})
    ->Args({100'000, 1})
    ->Args({100'000, 50})
    ->Args({100'000, 150})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaxClick)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own: the dialog needs a QApplication, offscreen unless a platform is chosen.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir wallets;
  qputenv("ZUT_WALLETS_DIR", wallets.path().toUtf8());
  QApplication app(argc, argv);
  init_app_dirs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
