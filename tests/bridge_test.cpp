// The desktop wallet against a fake Electrum server: the bridge's loop thread, its signals and
// the window's handlers, payments and background saves.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"
#include "tests/support/served_coin.h"

using namespace zut;
using zut::test::FakeElectrumServer;
using zut::test::FakeReply;

namespace {

using zut::test::PHRASE;
using zut::test::txid_of;
const std::string PASSWORD = "bridge test password";
const std::string RECIPIENT = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";

using zut::test::answer_next_box;
using zut::test::wait_for;

QString console_text(const ZUTWalletWindow& w) { return w.wallet_page()->console()->toPlainText(); }

using zut::test::serve_coin;

struct Fixture {
  QTemporaryDir dir;
  std::string path = dir.filePath("w.zutw").toStdString();
};

// Opens the wallet in a window whose bridge talks to `server`.
std::unique_ptr<ZUTWalletWindow> open_window(std::unique_ptr<ZUTWallet> wallet, const std::string& path,
                                             FakeElectrumServer& server) {
  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge().servers = {{"127.0.0.1", server.port(), false}};
  w->set_wallet(std::move(wallet));
  w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD));
  w->_show_wallet();
  return w;
}

// The expected bytes of paying COIN to RECIPIENT from the served coin on `first`: the same payment
// built from a twin wallet (signatures are deterministic).
Transaction twin_payment(const std::string& first) {
  auto twin = ZUTWallet::from_mnemonic(PHRASE);
  const std::string coin_txid = zut::test::funding_tx(first, 3 * COIN).txid;
  twin->_replace_address_state(twin->get_address_info(first)->scripthash, Balance{3 * COIN, 0},
                               {UTXO{coin_txid, 0, 3 * COIN, "", {}, 90, 0, false}}, std::nullopt);
  return TxBuilder().build_from_wallet(*twin, RECIPIENT, COIN, std::nullopt, 100);
}

}  // namespace

TEST(Bridge, ServerOfAnotherChainIsNeverUsed) {
  FakeElectrumServer foreign, ours;
  foreign.on("server.features", FakeReply::ok({{"genesis_hash", std::string(64, 'e')}}));
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string first = wallet->get_receive_address();
  serve_coin(foreign, first, 5 * COIN);
  serve_coin(ours, first, 3 * COIN);
  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge().servers = {{"127.0.0.1", foreign.port(), false}, {"127.0.0.1", ours.port(), false}};
  w->set_wallet(std::move(wallet));
  w->use_file(QString::fromStdString(f.path), QString::fromStdString(PASSWORD));
  w->_show_wallet();

  ASSERT_TRUE(wait_for([&] { return w->wallet_page()->card()->balance_label()->text() == "3.00000000 ZUT"; }, 60000));
  EXPECT_TRUE(console_text(*w).contains("Disconnected (server is on another chain (genesis eeeeeeeeeeeeeeee…))"));
  for (const auto& m : foreign.methods()) EXPECT_TRUE(m == "server.version" || m == "server.features") << m.c_str();
}

// Reading the wallet's transactions after a pass is not part of the pass: while it waits on a
// server that never answers, the next pass and a new block's pass still run.
TEST(Bridge, PassesRunWhileTransactionsAreRead) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string sh = script_to_scripthash(address_to_script(wallet->get_receive_address()));
  server.set_handler([=](const std::string& method, const Json& params) -> std::optional<FakeReply> {
    const bool mine = params.is_array() && !params.empty() && params[0] == sh;
    if (method == "blockchain.scripthash.get_balance") return FakeReply::ok({{"confirmed", 0}, {"unconfirmed", 0}});
    if (method == "blockchain.scripthash.listunspent") return FakeReply::ok(Json::array());
    if (method == "blockchain.scripthash.get_history")
      return FakeReply::ok(mine ? Json::array({{{"tx_hash", txid_of(7)}, {"height", 90}}}) : Json::array());
    if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
    if (method == "blockchain.transaction.get" || method == "blockchain.block.header") return FakeReply::none();
    return std::nullopt;
  });
  auto w = open_window(std::move(wallet), f.path, server);

  // The pass at once, then the one 3 seconds later while the first fetch still waits.
  ASSERT_TRUE(wait_for([&] { return console_text(*w).count("Sync done") == 2; })) << console_text(*w).toStdString();
  const auto asked = server.methods();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "blockchain.transaction.get"), asked.end());
  server.notify("blockchain.headers.subscribe", Json::array({{{"height", 123456}, {"hex", std::string(160, '0')}}}));
  EXPECT_TRUE(wait_for([&] { return console_text(*w).count("Sync done") == 3; })) << console_text(*w).toStdString();
}

TEST(Bridge, ConnectsSyncsAndFollowsBlocks) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::string first = wallet->get_receive_address();
  serve_coin(server, first, 3 * COIN);
  auto w = open_window(std::move(wallet), f.path, server);

  ASSERT_TRUE(wait_for([&] { return w->conn_label()->text() == "● Connected"; }));
  EXPECT_EQ(w->conn_label()->objectName(), "connGreen");
  EXPECT_TRUE(console_text(*w).contains("Connected: ['FakeElectrum 1.0', '1.4']"));
  // A synchronisation at once and a second one 3 seconds later.
  ASSERT_TRUE(wait_for([&] { return console_text(*w).count("Sync done: 10 address(es), 1 UTXO(s)") == 2; }));
  EXPECT_EQ(w->wallet()->balance_confirmed(), 3 * COIN);
  ASSERT_TRUE(wait_for([&] { return w->wallet_page()->card()->balance_label()->text() == "3.00000000 ZUT"; }));

  server.notify("blockchain.headers.subscribe", Json::array({{{"height", 123456}, {"hex", std::string(160, '0')}}}));
  ASSERT_TRUE(wait_for([&] { return w->block_label()->text() == "Block: 123,456"; }));
  EXPECT_TRUE(console_text(*w).contains("New block: 123456"));
  EXPECT_TRUE(wait_for([&] { return console_text(*w).count("Sync done") == 3; }));
  EXPECT_EQ(w->bridge().chain_height(), 123456);

  // Requests that find a synchronisation running become one more pass after it, however many
  // there are. The three requests reach the loop in one turn of it, so the second and third find
  // the first one running however slowly this thread gets to them.
  serve_coin(server, first, 3 * COIN, {}, std::chrono::milliseconds(150));
  asio::post(w->bridge().session.loop(), [b = &w->bridge()] {
    b->sync_wallet();
    b->sync_wallet();
    b->sync_wallet();
  });
  ASSERT_TRUE(wait_for([&] { return console_text(*w).count("Sync done") == 5; }));
  EXPECT_EQ(console_text(*w).count("Syncing 10 address(es)..."), 5);
  QElapsedTimer settle;
  settle.start();
  wait_for([&] { return settle.elapsed() > 500; }, 1000);
  EXPECT_EQ(console_text(*w).count("Sync done"), 5) << console_text(*w).toStdString();

  // The server goes away: red label and a console line with the reason.
  server.close_all();
  ASSERT_TRUE(wait_for([&] { return w->conn_label()->text() == "● Disconnected"; }));
  EXPECT_TRUE(console_text(*w).contains("Disconnected ("));
}

TEST(Bridge, HandlersOfQueuedSignals) {
  FakeElectrumServer server;
  Fixture f;
  auto w = open_window(ZUTWallet::from_mnemonic(PHRASE), f.path, server);
  emit w->bridge().disconnected_sig("");
  emit w->bridge().disconnected_sig("recv timeout (60s silence)");
  emit w->bridge().status_sig(
      SyncReport{.step = SyncReport::Step::wallet, .status = {SyncStatus::State::synced_with_errors, 2}});
  emit w->bridge().status_sig(SyncReport{.step = SyncReport::Step::wallet, .status = {SyncStatus::State::syncing}});
  emit w->bridge().error_sig("<b>bold</b>");
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: <b>bold</b>"); }));
  const QString text = console_text(*w);
  EXPECT_TRUE(text.contains(QRegularExpression("\\] Disconnected\\n")));
  EXPECT_TRUE(text.contains("Disconnected (recv timeout (60s silence))"));
  // A pass with errors stays in the status bar until a clean one.
  EXPECT_EQ(w->status_label()->text(), "Synced with errors: 2 address(es) failed — retrying on next block");
  const QString html = w->wallet_page()->console()->toHtml();
  EXPECT_TRUE(html.contains("#fc8181"));
  EXPECT_TRUE(html.contains("#94a3b8"));

  // A second balance report while the refresh is pending: one refresh, 200 ms after the second.
  // The refresh timer is the window's own child that the first report starts.
  const auto timers = [&] { return w->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly); };
  const auto before = timers();
  QTimer* refresh_timer = nullptr;
  int refreshes = 0;
  emit w->bridge().balance_sig(1, 2);
  ASSERT_TRUE(wait_for([&] {
    for (QTimer* timer : timers())
      if (!before.contains(timer) && timer->isSingleShot() && timer->interval() == 200) refresh_timer = timer;
    return refresh_timer != nullptr;
  }));
  QObject::connect(refresh_timer, &QTimer::timeout, [&] { ++refreshes; });
  ASSERT_TRUE(refresh_timer->isActive());
  QElapsedTimer t;
  t.start();
  emit w->bridge().balance_sig(1, 2);  // restarts it when it arrives, after t started
  ASSERT_TRUE(wait_for([&] { return refreshes == 1; }));
  EXPECT_GE(t.elapsed(), 180);              // a coarse timer may fire up to 5% early
  EXPECT_FALSE(refresh_timer->isActive());  // nothing more is pending
  QApplication::processEvents();
  EXPECT_EQ(refreshes, 1);
}

TEST(Bridge, PaymentReachesTheServerAndNamesItsTxid) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::string first = wallet->get_receive_address();
  const Transaction expected = twin_payment(first);

  const std::string upper = " " + QString::fromStdString(expected.txid()).toUpper().toStdString() + " ";
  std::atomic<int> broadcasts{0};
  std::string received;
  std::mutex m;
  serve_coin(server, first, 3 * COIN, [&](const Json& params) {
    std::lock_guard lock(m);
    received = params[0].get<std::string>();
    return FakeReply::ok(++broadcasts == 1 ? upper : "not a txid");
  });
  auto w = open_window(std::move(wallet), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));

  QString box;
  answer_next_box(&box);
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << console_text(*w).toStdString();
  {
    std::lock_guard lock(m);
    EXPECT_EQ(received, expected.hex());
  }
  const QString shown = QString::fromStdString(upper).trimmed();
  const QString fee = format_coins(paid_fee(expected));
  EXPECT_TRUE(box.contains("TXID:\n" + shown + "\n\nFee: " + fee + " ZUT\n\n")) << box.toStdString();
  EXPECT_TRUE(console_text(*w).contains("✅ TX sent: " + shown + " (fee " + fee + " ZUT)"))
      << console_text(*w).toStdString();
  // Closing the box saved the wallet file in the background.
  w->wait_for_saves();
  EXPECT_TRUE(std::filesystem::exists(f.path));

  // The broadcast took the coin off the wallet's list; the server still lists it, and a
  // synchronisation brings its word back.
  const qsizetype passes = console_text(*w).count("Sync done");
  w->bridge().sync_wallet();
  ASSERT_TRUE(wait_for([&] { return console_text(*w).count("Sync done") > passes; }));
  // A reply that is not a txid: the local one is reported.
  QString second;
  answer_next_box(&second);
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !second.isEmpty(); }));
  // A legacy-only transaction: its id is the reversed double SHA-256 of the bytes broadcast.
  std::string id;
  {
    std::lock_guard lock(m);
    id = txid_of(received);
  }
  EXPECT_TRUE(second.contains("TXID:\n" + QString::fromStdString(id) + "\n")) << second.toStdString();
}

TEST(Bridge, RefusalsAndRejectionsAreConsoleLinesOnly) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  serve_coin(server, wallet->get_receive_address(), 3 * COIN, [](const Json&) {
    return FakeReply::fail({{"code", 1}, {"message", "M"}});
  });
  auto w = open_window(std::move(wallet), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));

  w->bridge().send_tx(QString::fromStdString(RECIPIENT), 10 * COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: Insufficient spendable balance"); }));
  w->bridge().send_tx("nonsense", COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: Unknown address format: nonsense"); }));
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: {'code': 1, 'message': 'M'}"); }));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(console_text(*w).contains("TX sent"));
}

// A payment the user asked for: the signed transaction is shown before it goes, Cancel sends
// nothing and takes nothing from the wallet, Send broadcasts exactly what was shown.
TEST(Bridge, UserPaymentIsReviewedBeforeItIsSent) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::string first = wallet->get_receive_address();
  const Transaction expected = twin_payment(first);
  const int64_t fee = paid_fee(expected);

  std::atomic<int> broadcasts{0};
  std::string received;
  std::mutex m;
  serve_coin(server, first, 3 * COIN, [&](const Json& params) {
    std::lock_guard lock(m);
    ++broadcasts;
    received = params[0].get<std::string>();
    return FakeReply::ok(expected.txid());
  });
  auto w = open_window(std::move(wallet), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));
  const size_t addresses = w->wallet()->address_count();

  QString review, title;
  zut::test::press_in_next_box("Cancel", &review, &title);
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Payment cancelled: nothing was sent"); }))
      << console_text(*w).toStdString();
  EXPECT_EQ(title, "Confirm payment");
  const QString figures = "Pay 1.00000000 ZUT to\n" + QString::fromStdString(RECIPIENT) +
                          "\nFee: " + format_coins(fee) + " ZUT (" +
                          QString::number(double(fee) / double(expected.vsize()), 'f', 1) + " sat/byte, " +
                          QString::number(expected.vsize()) + " bytes)\nTotal: " + format_coins(COIN + fee) +
                          " ZUT\nPaid from: Legacy coins (1 input)\nChange: " + format_coins(2 * COIN - fee) +
                          " ZUT returns to a Legacy address of this wallet";
  EXPECT_EQ(review.toStdString(), figures.toStdString());
  EXPECT_EQ(broadcasts, 0);
  EXPECT_FALSE(console_text(*w).contains("Error"));

  // Send: the same change address is used, so the bytes are the twin's.
  QString again, sent;
  zut::test::press_in_next_box("Send", &again);
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(wait_for([&] { return !again.isEmpty(); }));
  answer_next_box(&sent);
  ASSERT_TRUE(wait_for([&] { return !sent.isEmpty(); })) << console_text(*w).toStdString();
  EXPECT_EQ(again.toStdString(), figures.toStdString());
  std::lock_guard lock(m);
  EXPECT_EQ(broadcasts, 1);
  EXPECT_EQ(received, expected.hex());
  EXPECT_LE(w->wallet()->address_count(), addresses + 1);
  w->wait_for_saves();
}

// Every way a payment the user asked for can fail ends in a box that says so, with the reason.
TEST(Bridge, FailedUserPaymentSaysSoInABox) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string first = wallet->get_receive_address();
  // The first broadcast is refused by the node, the second loses the connection.
  std::atomic<int> broadcasts{0};
  serve_coin(server, first, 3 * COIN, [&](const Json&) {
    return ++broadcasts == 1 ? FakeReply::fail({{"code", 1}, {"message", "M"}}) : FakeReply::hang_up();
  });
  auto w = open_window(std::move(wallet), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));

  struct Case {
    std::string to;
    int64_t amount;
    bool reviewed;  // the failure comes after the user pressed Send
    QString reason;
  };
  const Case cases[] = {
      {RECIPIENT, 10 * COIN, false, "Insufficient spendable balance"},
      {"nonsense", COIN, false, "Unknown address format: nonsense"},
      {RECIPIENT, COIN, true, "{'code': 1, 'message': 'M'}"},
      {RECIPIENT, COIN, true, "Timeout for blockchain.transaction.broadcast"},
  };
  QString last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.toStdString());
    QString review, text, title;
    if (c.reviewed) zut::test::press_in_next_box("Send", &review);
    w->bridge().send_tx(QString::fromStdString(c.to), c.amount, std::nullopt, std::nullopt, true);
    if (c.reviewed) {
      ASSERT_TRUE(wait_for([&] { return !review.isEmpty(); }));
    }
    zut::test::press_in_next_box("OK", &text, &title);
    ASSERT_TRUE(wait_for([&] { return !text.isEmpty(); })) << console_text(*w).toStdString();
    EXPECT_EQ(title, "Payment not sent");
    EXPECT_TRUE(text.startsWith(c.reason)) << text.toStdString();
    last = text;
    EXPECT_TRUE(console_text(*w).contains(QRegularExpression("Error: [^\\n]*" + QRegularExpression::escape(c.reason))))
        << console_text(*w).toStdString();
  }

  // Unanswered, the payment may still be out there: the box says so.
  EXPECT_TRUE(last.contains("may still reach the network")) << last.toStdString();
  EXPECT_FALSE(console_text(*w).contains("TX sent"));
}

// A server that lies about the coin a payment would spend: each lie is found before anything is
// signed, said on the console, and nothing is broadcast or written.
TEST(Bridge, PaymentRefusesCoinsTheServerLiesAbout) {
  Fixture f;
  auto saved = ZUTWallet::from_mnemonic(PHRASE);
  const std::string first = saved->get_receive_address();
  saved->save(f.path, PASSWORD);
  saved.reset();
  const auto file_bytes = [&] {
    QFile file(QString::fromStdString(f.path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  const QByteArray on_disk = file_bytes();
  ASSERT_FALSE(on_disk.isEmpty());

  const int64_t value = 3 * COIN;
  const auto funding = zut::test::funding_tx(first, value);
  // Same script and value, another transaction.
  const auto other = zut::test::funding_tx(first, value, 0, 1);
  const FakeReply truth = FakeReply::ok(funding.hex);
  struct Lie {
    const char* name;
    int64_t listed;         // the coin's value in listunspent
    uint32_t vout;          // its output index there
    FakeReply transaction;  // the answer to transaction.get [funding txid, false]
    std::string reason;
  };
  const Lie lies[] = {
      {"value under-reported", value / 100, 0, truth,
       "its transaction says 3.00000000 ZUT, the server listed 0.03000000 ZUT"},
      {"value over-reported", 2 * value + COIN, 0, truth,
       "its transaction says 3.00000000 ZUT, the server listed 7.00000000 ZUT"},
      {"another transaction", value, 0, FakeReply::ok(other.hex), "the server sent another transaction"},
      {"truncated transaction", value, 0, FakeReply::ok(funding.hex.substr(0, funding.hex.size() / 2)),
       "its transaction could not be fetched or read ("},
      {"error reply", value, 0,
       FakeReply::fail({{"code", 2}, {"message", "No such mempool or blockchain transaction"}}),
       "its transaction could not be fetched or read ({'code': 2, 'message': 'No such mempool or blockchain "
       "transaction'})"},
      {"output past the last", value, 1, truth, "its transaction has no output 1"},
  };
  const std::string sh = script_to_scripthash(address_to_script(first));
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    // A fresh window each time: one that checked the true transaction would not ask again.
    FakeElectrumServer server;
    server.set_handler([&](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      const bool mine = params.is_array() && !params.empty() && params[0] == sh;
      if (method == "blockchain.scripthash.get_balance")
        return FakeReply::ok({{"confirmed", mine ? lie.listed : 0}, {"unconfirmed", 0}});
      if (method == "blockchain.scripthash.listunspent")
        return FakeReply::ok(
            mine ? Json::array(
                       {{{"tx_hash", funding.txid}, {"tx_pos", lie.vout}, {"height", 90}, {"value", lie.listed}}})
                 : Json::array());
      if (method == "blockchain.scripthash.get_history")
        return FakeReply::ok(mine ? Json::array({{{"tx_hash", funding.txid}, {"height", 90}}}) : Json::array());
      if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
      if (method == "blockchain.transaction.get" && params == Json::array({funding.txid, false}))
        return lie.transaction;
      if (method == "blockchain.transaction.broadcast") return FakeReply::ok(txid_of(99));
      return std::nullopt;
    });
    auto w = open_window(ZUTWallet::load(f.path, PASSWORD), f.path, server);
    ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done: 10 address(es), 1 UTXO(s)"); }))
        << console_text(*w).toStdString();
    // Payable from every listed value, so that only the coin's check can refuse it.
    w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN / 50, std::nullopt, std::nullopt);
    const QString refusal = QString::fromStdString("Error: Cannot spend coin " + funding.txid + ":" +
                                                   std::to_string(lie.vout) + ": " + lie.reason);
    ASSERT_TRUE(wait_for([&] { return console_text(*w).contains(refusal); })) << console_text(*w).toStdString();
    const auto methods = server.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.transaction.broadcast"), 0);
    EXPECT_FALSE(console_text(*w).contains("TX sent"));
    w.reset();  // waits for the window's saves
    EXPECT_EQ(file_bytes(), on_disk);
  }
}

TEST(Bridge, FetchGivesTheCheckedTransactionOrNothing) {
  FakeElectrumServer server;
  Fixture f;
  auto w = open_window(ZUTWallet::from_mnemonic(PHRASE), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Connected: "); }));
  const auto good = zut::test::funding_tx(RECIPIENT, COIN, 0, 1),
             swapped = zut::test::funding_tx(RECIPIENT, COIN, 0, 2);
  const std::string unknown(64, 'c');
  server.on("blockchain.transaction.get", Json::array({good.txid, false}), FakeReply::ok(good.hex));
  server.on("blockchain.transaction.get", Json::array({swapped.txid, false}), FakeReply::ok(good.hex));
  std::vector<std::pair<QString, TxViewPtr>> infos;
  // The bridge alone: the window's details dialog (a modal) is not part of this test.
  QObject::disconnect(&w->bridge(), &AsyncBridge::tx_info_sig, w->wallet_page()->details(),
                      &TxDetailsFlow::_on_tx_info);
  // Received in the GUI thread, in order with the error lines.
  QObject::connect(&w->bridge(), &AsyncBridge::tx_info_sig, w.get(),
                   [&](QString id, TxViewPtr view) { infos.emplace_back(id, view); });
  for (const auto& id : {good.txid, swapped.txid, unknown}) w->bridge().fetch_tx_info(QString::fromStdString(id));
  ASSERT_TRUE(wait_for([&] { return infos.size() == 3; }));
  ASSERT_TRUE(infos[0].second);
  EXPECT_EQ(infos[0].second->txid, good.txid);
  EXPECT_EQ(infos[0].second->outputs.at(0).value, COIN);
  EXPECT_FALSE(infos[1].second);
  EXPECT_FALSE(infos[2].second);
  const QString console = console_text(*w);
  EXPECT_TRUE(console.contains("Error: Failed to load transaction " + QString::fromStdString(swapped.txid).left(16) +
                               "...: the server sent another transaction"))
      << console.toStdString();
  EXPECT_TRUE(console.contains("Error: Failed to load transaction " + QString(16, 'c') + "...: "));
  EXPECT_FALSE(console.contains("Failed to load transaction " + QString::fromStdString(good.txid).left(16)));
  // Only the raw bytes are asked for, never the server's decoding.
  for (const auto& line : server.lines()) EXPECT_EQ(line.find(",true]"), std::string::npos) << line;
}

TEST(Bridge, SavesCompleteBeforeTheWindowGoes) {
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->new_address(AddressKind::p2wpkh);
  {
    auto w = open_window(std::move(wallet), f.path, server);
    w->_save_wallet_async();
    w->_save_wallet_async();
  }  // the window waits for both saves as it goes
  auto loaded = ZUTWallet::load(f.path, PASSWORD);
  EXPECT_EQ(loaded->address_count(), 20u);

  // No path: nothing to do.
  ZUTWalletWindow bare;
  bare.set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  bare._save_wallet_async();
}

TEST(Bridge, FailedBackgroundSaveIsReported) {
  FakeElectrumServer server;
  auto w = open_window(ZUTWallet::from_mnemonic(PHRASE), "/proc/zut-cannot-write.zutw", server);
  w->_save_wallet_async();
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: Could not save the wallet file: "); }));
  EXPECT_TRUE(w->wallet_page()->console()->toHtml().contains("#fc8181"));
  EXPECT_EQ(w->wallet()->address_count(), 13u);  // the wallet in memory is kept
}

// Waiting for saves returns only once each job, and all it holds, is gone.
TEST(Bridge, WaitingForSavesOutlastsWhatTheJobsHold) {
  struct SlowToGo {
    std::atomic<bool>* gone;
    explicit SlowToGo(std::atomic<bool>* g) : gone(g) {}
    ~SlowToGo() {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // widens the window only
      *gone = true;
    }
  };
  std::atomic<bool> gone{false};
  SaveTracker tracker;
  tracker.start([held = std::make_shared<SlowToGo>(&gone)] {});
  tracker.wait_all();
  EXPECT_TRUE(gone);
}

namespace {

// A saved wallet whose three free change addresses are handed out, so a payment makes a new one.
std::unique_ptr<ZUTWallet> wallet_needing_new_change(std::string& first) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  first = wallet->get_receive_address();
  for (int i = 0; i < 3; ++i) wallet->get_change_address();
  return wallet;
}

// Whether the file holds a change address that the raw transaction pays.
bool file_holds_change_of(const std::string& path, const std::string& tx_hex) {
  auto saved = ZUTWallet::load(path, PASSWORD);
  Bytes raw = from_hex(tx_hex);
  for (const auto& a : saved->addresses())
    if (a.is_change && std::search(raw.begin(), raw.end(), a.script.begin(), a.script.end()) != raw.end()) return true;
  return false;
}

}  // namespace

// The book does not grow when an address is removed while the payment is built: its new change
// address still reaches the disk before the broadcast.
TEST(Bridge, RemovalDuringBuildStillSavesTheChangeFirst) {
  FakeElectrumServer server;
  Fixture f;
  std::string first;
  auto wallet = wallet_needing_new_change(first);
  wallet->save(f.path, PASSWORD);
  const std::string removable = wallet->get_all_addresses().back();
  std::atomic<bool> checked{false}, on_disk{false};
  serve_coin(server, first, 3 * COIN, [&](const Json& params) {
    on_disk = file_holds_change_of(f.path, params[0].get<std::string>());
    checked = true;
    return FakeReply::ok(txid_of(99));
  });
  auto w = open_window(std::move(wallet), f.path, server);
  w->bridge().session.spend->_after_build = [&] { w->wallet()->remove_address(removable); };
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));
  QString box;
  answer_next_box(&box);
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << console_text(*w).toStdString();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(on_disk);
  EXPECT_FALSE(w->wallet()->is_mine(removable));
}

// A change address made earlier whose save failed is not on disk: a payment to it saves first,
// and when that save fails too, nothing is broadcast.
TEST(Bridge, FailedSaveThenPaymentBroadcastsNothing) {
  FakeElectrumServer server;
  std::string first;
  auto wallet = wallet_needing_new_change(first);
  wallet->_generate_addresses(1, true);  // the payment's change, never saved
  serve_coin(server, first, 3 * COIN);
  auto w = open_window(std::move(wallet), "/proc/zut-cannot-write.zutw", server);
  w->_save_wallet_async();
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: Could not save the wallet file: "); }));
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));
  const size_t book = w->wallet()->address_count();
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).count("Error: Could not save the wallet file: ") == 2; }))
      << console_text(*w).toStdString();
  EXPECT_EQ(w->wallet()->address_count(), book);  // the change address already existed
  const auto methods = server.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.transaction.broadcast"), 0);
  EXPECT_FALSE(console_text(*w).contains("TX sent"));
}

// The window closes while the save before a broadcast is still running: the save completes, the
// paused payment is destroyed with the loop, nothing is broadcast, nothing is used after it went.
TEST(Bridge, WindowClosedDuringTheSaveBeforeABroadcast) {
  FakeElectrumServer server;
  Fixture f;
  std::string first;
  auto wallet = wallet_needing_new_change(first);
  wallet->save(f.path, PASSWORD);
  const size_t book = wallet->address_count();
  serve_coin(server, first, 3 * COIN);
  auto w = open_window(std::move(wallet), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));
  AsyncBridge* bridge = &w->bridge();
  std::atomic<bool> entered{false};
  ZUTWallet::_save_hook = [&](uint64_t) {
    entered = true;
    // Held until the window has begun to close.
    while (bridge->loop_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return entered.load(); }));
  w.reset();
  ZUTWallet::_save_hook = nullptr;
  const auto methods = server.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.transaction.broadcast"), 0);
  EXPECT_EQ(ZUTWallet::load(f.path, PASSWORD)->address_count(), book + 1);
}

#ifdef ZUT_PQ_MODULE
// A payment that makes a new post-quantum change address puts it on disk before broadcasting.
TEST(Bridge, NewChangeAddressIsSavedBeforeTheBroadcast) {
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  FakeElectrumServer server;
  Fixture f;
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::string pq = wallet->new_address(AddressKind::p2pq);
  // Use up the batch's free change addresses, so the payment must make a new one.
  wallet->get_change_address(AddressKind::p2pq);
  wallet->get_change_address(AddressKind::p2pq);
  wallet->save(f.path, PASSWORD);
  const size_t book = wallet->address_count();
  std::atomic<bool> on_disk{false}, checked{false};
  serve_coin(server, pq, 3 * COIN, [&](const Json& params) {
    // What the file holds at the moment the coins could start moving.
    auto saved = ZUTWallet::load(f.path, PASSWORD);
    Bytes raw = from_hex(params[0].get<std::string>());
    for (const auto& a : saved->addresses())
      if (a.is_change && a.addr_type == AddressKind::p2pq && a.privkey.size() == MLDSA44_PRIVKEY_SIZE &&
          std::search(raw.begin(), raw.end(), a.script.begin(), a.script.end()) != raw.end() && a.address != pq)
        on_disk = saved->address_count() == book + 1;
    checked = true;
    return FakeReply::ok(txid_of(99));
  });
  auto w = open_window(std::move(wallet), f.path, server);
  ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));
  QString box;
  answer_next_box(&box);
  w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); }));
  EXPECT_TRUE(checked);
  EXPECT_TRUE(on_disk);
  _set_oqs_candidates(std::nullopt);
}

// The save before the broadcast fails: nothing is sent, the post-quantum addresses the payment
// made (a change address; a move's destination and the rest of its first batch) leave the
// wallet again, the destination is never named, and the window warns that the file cannot be
// written.
TEST(Bridge, PaymentStopsWhenTheSaveFails) {
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move to post-quantum" : "payment with post-quantum change");
    FakeElectrumServer server;
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    std::string funded = wallet->get_receive_address();
    if (!move) {
      funded = wallet->new_address(AddressKind::p2pq);
      wallet->get_change_address(AddressKind::p2pq);
      wallet->get_change_address(AddressKind::p2pq);
    }
    const size_t book = wallet->address_count();
    serve_coin(server, funded, 3 * COIN);
    auto w = open_window(std::move(wallet), "/proc/zut-cannot-write.zutw", server);
    ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Sync done"); }));
    ASSERT_TRUE(w->unsaved_bar()->isHidden());
    if (move)
      w->bridge().move_to_pq(move_candidates(*w->wallet(), w->bridge().chain_height(), {}, false), TxBuilder::FEE_RATE);
    else
      w->bridge().send_tx(QString::fromStdString(RECIPIENT), COIN, std::nullopt, std::nullopt);
    ASSERT_TRUE(wait_for([&] { return console_text(*w).contains("Error: Could not save the wallet file: "); }))
        << console_text(*w).toStdString();
    ASSERT_TRUE(wait_for([&] { return !w->unsaved_bar()->isHidden(); }));
    const auto methods = server.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.transaction.broadcast"), 0);
    EXPECT_FALSE(console_text(*w).contains("TX sent"));
    EXPECT_FALSE(console_text(*w).contains("Moving to"));
    EXPECT_EQ(w->wallet()->address_count(), book);
    EXPECT_EQ(w->wallet()->unsaved_addresses(AddressKind::p2pq).size(), move ? 0u : 7u);
  }
  _set_oqs_candidates(std::nullopt);
}
#endif

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv); }
