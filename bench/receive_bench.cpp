// Opening the receive dialog on a large wallet: building it (the address combo filled and
// preselected) until it is shown and painted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "core/wallet.h"
#include "gui/dialogs/receive_dialog.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

// One window per wallet size, built once: deriving 10,000 addresses takes far longer than what
// is measured. Released before the application object goes.
std::map<uint32_t, std::unique_ptr<ZUTWalletWindow>> windows;

ZUTWalletWindow& window_with(uint32_t n_addresses) {
  auto& window = windows[n_addresses];
  if (window) return *window;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->_generate_addresses(n_addresses - static_cast<uint32_t>(wallet->address_count()));
  window = std::make_unique<ZUTWalletWindow>();
  window->set_wallet(std::move(wallet));
  window->show();
  QApplication::processEvents();
  return *window;
}

void BM_OpenReceiveDialog(benchmark::State& state) {
  ZUTWalletWindow& w = window_with(static_cast<uint32_t>(state.range(0)));
  // The newest address: the preselection has to look through the whole list.
  const QString address = QString::fromStdString(w.wallet()->get_all_addresses().back());
  for (auto _ : state) {
    auto dialog = std::make_unique<ReceiveDialog>(address, *w.wallet(), &w);
    dialog->show();
    QApplication::processEvents();  // layout and the first paint belong to the cost
    state.PauseTiming();
    dialog.reset();
    state.ResumeTiming();
  }
  state.counters["addresses"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_OpenReceiveDialog)->Arg(13)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same, with a payment request filled in before the first paint: each field redraws the QR
// code of the link, the last one with amount, label and message (a SegWit address: upper case).
void BM_OpenReceiveDialogWithRequest(benchmark::State& state) {
  ZUTWalletWindow& w = window_with(static_cast<uint32_t>(state.range(0)));
  QString address;
  for (const auto& info : w.wallet()->addresses())
    if (info.addr_type == AddressKind::p2wpkh && !info.is_change) address = QString::fromStdString(info.address);
  if (address.isEmpty()) address = QString::fromStdString(w.wallet()->new_address(AddressKind::p2wpkh));
  for (auto _ : state) {
    auto dialog = std::make_unique<ReceiveDialog>(address, *w.wallet(), &w);
    dialog->amount_edit->setText("12.5");
    dialog->label_edit->setText("Café Müller, table 12");
    dialog->message_edit->setText("Invoice 2027-0042: two coffees and a cake, thank you!");
    dialog->show();
    QApplication::processEvents();
    state.PauseTiming();
    dialog.reset();
    state.ResumeTiming();
  }
  state.counters["addresses"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_OpenReceiveDialogWithRequest)->Arg(13)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own: the dialog needs a QApplication, offscreen unless a platform is chosen.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir wallets;
  qputenv("ZUT_WALLETS_DIR", wallets.path().toUtf8());
  // The window starts no bridge here, but keep any connection on this machine.
  AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  QApplication app(argc, argv);
  install_app_theme(app);
  init_app_dirs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  windows.clear();
  return 0;
}
