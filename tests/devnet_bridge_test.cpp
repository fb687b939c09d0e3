// The desktop wallet against the local network: a payment from the window is checked and held
// by the devnet, mined on request, and a second window's balance follows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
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
#include "gui/dialogs/send_dialog.h"
#include "gui/theme.h"
#include "gui/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/local_net.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

const std::string& ALICE = zut::test::PHRASE;
const std::string& BOB = zut::test::SECOND_PHRASE;
const std::string PASSWORD = "devnet bridge password";

using zut::test::answer_next_box;
using zut::test::LocalNet;
using zut::test::wait_for;

std::unique_ptr<ZUTWalletWindow> open_window(std::unique_ptr<ZUTWallet> wallet, const std::string& path,
                                             uint16_t port) {
  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge().servers = {{"127.0.0.1", port, false}};
  w->set_wallet(std::move(wallet));
  w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD));
  w->show_wallet();
  return w;
}

// Pays `amount` to `to` through the window's Send dialog and answers its review by clicking
// `answer` with the mouse; returns the review's text.
QString send_from_window(ZUTWalletWindow& w, const std::string& to, const QString& amount, const QString& answer) {
  QString review;
  std::function<void()> fill = [&] {
    auto* d = qobject_cast<SendDialog*>(QApplication::activeModalWidget());
    if (!d) return void(QTimer::singleShot(20, fill));
    d->addr_edit->setText(QString::fromStdString(to));
    d->amt_edit->setText(amount);
    QTest::mouseClick(d->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
  };
  QTimer::singleShot(0, fill);
  w.wallet_page()->send();
  std::function<void()> decide = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return void(QTimer::singleShot(20, decide));
    review = box->text();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) QTest::mouseClick(b, Qt::LeftButton);
  };
  QTimer::singleShot(0, decide);
  wait_for([&] { return !review.isEmpty(); });
  return review;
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

  // Cancelled at the review: nothing reaches the devnet.
  const std::string to_sh = script_to_scripthash(address_to_script(to));
  const QString review = send_from_window(*alice, to, "1.25", "Cancel");
  EXPECT_TRUE(review.startsWith(QString::fromStdString("Pay 1.25000000 ZUT to\n" + to + "\nFee: ")))
      << review.toStdString();
  ASSERT_TRUE(wait_for([&] { return alice->console->toPlainText().contains("Payment cancelled: nothing was sent"); }));
  EXPECT_TRUE(net.call("blockchain.scripthash.get_history", {to_sh}).empty());

  QString box;
  EXPECT_EQ(send_from_window(*alice, to, "1.25", "Send"), review);
  answer_next_box(&box);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << alice->console->toPlainText().toStdString();
  // The id the window shows is the one the devnet holds in its mempool.
  const Json history = net.call("blockchain.scripthash.get_history", {to_sh});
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
  EXPECT_TRUE(review.contains("\nFee: " + format_coins(fee) + " ZUT (")) << review.toStdString();
  EXPECT_TRUE(wait_for([&] {
    return alice->wallet->balance_confirmed() == 3 * COIN - 125'000'000 - fee &&
           alice->wallet->balance_unconfirmed() == 0;
  })) << alice->wallet->balance_confirmed();
  EXPECT_TRUE(wait_for([&] { return bob->block_label->text() == "Block: 60,002"; }));
  alice->wait_for_saves();
  bob->wait_for_saves();
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv, ZUT_DEVNET); }
