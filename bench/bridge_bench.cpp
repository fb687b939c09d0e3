// How long the GUI thread can stall while a 10,000-address wallet synchronises against the fake
// Electrum server: the longest gap between ticks of a 1 ms timer on the GUI thread, from the
// bridge's start until the synchronisation's "Sync done" status has been handled and the page
// refreshed.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>

#include "core/wallet.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/phrases.h"

using namespace zut;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir wallets;
  qputenv("ZUT_WALLETS_DIR", wallets.path().toUtf8());
  QApplication app(argc, argv);
  init_app_dirs();

  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  auto wallet = ZUTWallet::from_mnemonic(zut::test::PHRASE);
  const int have = static_cast<int>(wallet->address_count());
  if (n > have) wallet->_generate_addresses(static_cast<uint32_t>(n - have));

  // Every address holds one deep coin (no coinbase lookups): each synchronisation replaces the
  // whole page's contents.
  test::FakeElectrumServer server;
  server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", 100'000}, {"hex", std::string(160, '0')}}));
  server.set_handler([](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
    const std::string sh = params.is_array() && !params.empty() && params[0].is_string() ? params[0].get<std::string>()
                                                                                         : "";
    if (method == "blockchain.scripthash.get_balance")
      return test::FakeReply::ok({{"confirmed", 5000}, {"unconfirmed", 0}});
    if (method == "blockchain.scripthash.listunspent")
      return test::FakeReply::ok(Json::array({{{"tx_hash", sh}, {"tx_pos", 0}, {"height", 100}, {"value", 5000}}}));
    if (method == "blockchain.scripthash.get_history")
      return test::FakeReply::ok(Json::array({{{"tx_hash", sh}, {"height", 100}}}));
    if (method == "blockchain.scripthash.subscribe") return test::FakeReply::ok(nullptr);
    return std::nullopt;
  });

  ZUTWalletWindow w;
  w.bridge().servers = {{"127.0.0.1", server.port(), false}};
  w.set_wallet(std::move(wallet));
  w.show();

  QElapsedTimer clock, since_tick;
  qint64 longest = 0, ticks = 0;
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (ticks++) longest = std::max(longest, since_tick.elapsed());
    since_tick.restart();
  });
  clock.start();
  since_tick.start();
  tick.start();
  w._show_wallet();
  bool done = false;
  while (!done && clock.elapsed() < 600'000) {
    app.processEvents(QEventLoop::AllEvents, 5);
    done = w.wallet_page()->console()->toPlainText().contains("Sync done") &&
           row_count(w.wallet_page()->coins()->table()) == n;
  }
  std::printf(
      "addresses: %d\nsynchronised and shown: %s after %.2f s\nGUI timer ticks: %lld\n"
      "longest gap between ticks: %lld ms\n",
      n, done ? "yes" : "NO", clock.elapsed() / 1000.0, static_cast<long long>(ticks), static_cast<long long>(longest));
  return done ? 0 : 1;
}
