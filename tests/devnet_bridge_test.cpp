// The desktop wallet against the local network: a payment from the window is checked and held
// by the devnet, mined on request, and a second window's balance follows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "core/transaction.h"
#include "core/wallet.h"
#include "devnet/server.h"
#include "gui/saves.h"
#include "gui/theme.h"
#include "gui/window.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/local_net.h"

using namespace zut;

namespace {

const std::string ALICE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string BOB = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string PASSWORD = "devnet bridge password";

using zut::test::answer_next_box;
using zut::test::LocalNet;
using zut::test::wait_for;

std::unique_ptr<ZUTWalletWindow> open_window(std::unique_ptr<ZUTWallet> wallet, const std::string& path,
                                             uint16_t port) {
  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge->servers = {{"127.0.0.1", port, false}};
  w->wallet = std::move(wallet);
  w->wallet_path = QString::fromStdString(path);
  w->wallet_pass = QString::fromStdString(PASSWORD);
  w->_show_wallet();
  return w;
}

}  // namespace

TEST(DevnetBridge, PaymentFromTheWindowReachesTheOtherWallet) {
  LocalNet net;
  QTemporaryDir dir;
  auto alice_wallet = ZUTWallet::from_mnemonic(ALICE);
  auto bob_wallet = ZUTWallet::from_mnemonic(BOB);
  const std::string from = alice_wallet->get_receive_address();
  const std::string to = bob_wallet->get_receive_address();
  net.call("devnet.fund", {from, 3});

  auto alice = open_window(std::move(alice_wallet), dir.filePath("alice.zutw").toStdString(), net.port());
  auto bob = open_window(std::move(bob_wallet), dir.filePath("bob.zutw").toStdString(), net.port());
  ASSERT_TRUE(wait_for([&] { return alice->wallet->balance_confirmed() == 3 * COIN; }))
      << alice->console->toPlainText().toStdString();
  ASSERT_TRUE(wait_for([&] { return bob->console->toPlainText().contains("Sync done"); }));

  QString box;
  answer_next_box(&box);
  alice->bridge->send_tx(QString::fromStdString(to), 5 * COIN / 4, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << alice->console->toPlainText().toStdString();
  // The id the window shows is the one the devnet holds in its mempool.
  const Json history = net.call("blockchain.scripthash.get_history", {script_to_scripthash(address_to_script(to))});
  ASSERT_EQ(history.size(), 1u);
  const std::string txid = history[0]["tx_hash"];
  EXPECT_EQ(history[0]["height"], 0);
  EXPECT_TRUE(box.contains(QString::fromStdString(txid))) << box.toStdString();
  // Bob hears of it through his subscription, unconfirmed.
  EXPECT_TRUE(wait_for([&] { return bob->wallet->balance_unconfirmed() == 125'000'000; }));

  EXPECT_EQ(net.call("devnet.mine", {1}), 60'002);
  EXPECT_TRUE(wait_for([&] { return bob->wallet->balance_confirmed() == 125'000'000; }))
      << bob->console->toPlainText().toStdString();
  const Json tx = net.call("blockchain.transaction.get", {txid, true});
  const int64_t fee = std::llround(tx["fee"].get<double>() * 1e8);
  EXPECT_TRUE(wait_for([&] {
    return alice->wallet->balance_confirmed() == 3 * COIN - 125'000'000 - fee &&
           alice->wallet->balance_unconfirmed() == 0;
  })) << alice->wallet->balance_confirmed();
  EXPECT_TRUE(wait_for([&] { return bob->block_label->text() == "Block: 60,002"; }));
  save_tracker().wait_all();
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv); }
