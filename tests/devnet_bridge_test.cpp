// The desktop wallet against the local network: a payment from the window is checked and held
// by the devnet, mined on request, and a second window's balance follows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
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
#include "gui/window/window.h"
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

QString console_text(const ZUTWalletWindow& w) { return w.wallet_page()->console()->toPlainText(); }

std::unique_ptr<ZUTWalletWindow> open_window(std::unique_ptr<ZUTWallet> wallet, const std::string& path,
                                             uint16_t port) {
  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge().servers = {{"127.0.0.1", port, false}};
  w->set_wallet(std::move(wallet));
  w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD));
  w->_show_wallet();
  return w;
}

// Pays `amount` to `to` through the card's Send dialog, answering each review by clicking the
// next of `answers` with the mouse. A cancelled review returns to the filled form: `after_cancel`
// runs there, then Send is pressed again. The "Sent" box's text goes to `sent`. Returns the
// reviews' texts.
QStringList send_from_window(ZUTWalletWindow& w, const std::string& to, const QString& amount, QStringList answers,
                             const std::function<void()>& after_cancel, QString* sent) {
  QStringList reviews;
  SendDialog* dialog = nullptr;
  const auto press_send = [&] { QTest::mouseClick(dialog->buttons->button(QDialogButtonBox::Ok), Qt::LeftButton); };
  std::function<void()> decide;
  std::function<void()> back_to_form = [&] {
    if (QApplication::activeModalWidget() != dialog || dialog->waiting())
      return void(QTimer::singleShot(20, back_to_form));
    EXPECT_EQ(dialog->addr_edit->text(), QString::fromStdString(to));
    EXPECT_EQ(dialog->amt_edit->text(), amount);
    after_cancel();
    press_send();
    QTimer::singleShot(0, decide);
  };
  decide = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->windowTitle() != "Confirm payment") return void(QTimer::singleShot(20, decide));
    reviews << box->text();
    const QString answer = answers.takeFirst();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) QTest::mouseClick(b, Qt::LeftButton);
    if (answer == "Send") return answer_next_box(sent);
    QTimer::singleShot(0, back_to_form);
  };
  std::function<void()> fill = [&] {
    dialog = qobject_cast<SendDialog*>(QApplication::activeModalWidget());
    if (!dialog) return void(QTimer::singleShot(20, fill));
    dialog->addr_edit->setText(QString::fromStdString(to));
    dialog->amt_edit->setText(amount);
    press_send();
    QTimer::singleShot(0, decide);
  };
  QTimer::singleShot(0, fill);
  // Returns once the payment has gone and the "Sent" box is answered.
  w.wallet_page()->_send();
  return reviews;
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
  ASSERT_TRUE(wait_for([&] { return alice->wallet()->balance_confirmed() == 3 * COIN; }))
      << console_text(*alice).toStdString();
  ASSERT_TRUE(wait_for([&] { return console_text(*bob).contains("Sync done"); }));

  // Cancelled at the review: nothing reaches the devnet, and the filled form comes back.
  const std::string to_sh = script_to_scripthash(address_to_script(to));
  QString box;
  const QStringList reviews = send_from_window(
      *alice, to, "1.25", {"Cancel", "Send"},
      [&] {
        EXPECT_TRUE(wait_for([&] { return console_text(*alice).contains("Payment cancelled: nothing was sent"); }));
        EXPECT_TRUE(net.call("blockchain.scripthash.get_history", {to_sh}).empty());
      },
      &box);
  ASSERT_EQ(reviews.size(), 2);
  const QString review = reviews[0];
  EXPECT_TRUE(review.startsWith(QString::fromStdString("Pay 1.25000000 ZUT to\n" + to + "\nFee: ")))
      << review.toStdString();
  EXPECT_EQ(reviews[1], review);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << console_text(*alice).toStdString();
  // The id the window shows is the one the devnet holds in its mempool.
  const Json history = net.call("blockchain.scripthash.get_history", {to_sh});
  ASSERT_EQ(history.size(), 1u);
  const std::string txid = history[0]["tx_hash"];
  EXPECT_EQ(history[0]["height"], 0);
  EXPECT_TRUE(box.contains(QString::fromStdString(txid))) << box.toStdString();
  // Bob hears of it through his subscription, unconfirmed.
  EXPECT_TRUE(wait_for([&] { return bob->wallet()->balance_unconfirmed() == 125'000'000; }));

  EXPECT_EQ(net.call("devnet.mine", {1}), 60'002);
  EXPECT_TRUE(wait_for([&] { return bob->wallet()->balance_confirmed() == 125'000'000; }))
      << console_text(*bob).toStdString();
  const Json tx = net.call("blockchain.transaction.get", {txid, true});
  const int64_t fee = std::llround(tx["fee"].get<double>() * 1e8);
  EXPECT_TRUE(review.contains("\nFee: " + format_coins(fee) + " ZUT (")) << review.toStdString();
  EXPECT_TRUE(wait_for([&] {
    return alice->wallet()->balance_confirmed() == 3 * COIN - 125'000'000 - fee &&
           alice->wallet()->balance_unconfirmed() == 0;
  })) << alice->wallet()->balance_confirmed();
  EXPECT_TRUE(wait_for([&] { return bob->block_label()->text() == "Block: 60,002"; }));
  alice->wait_for_saves();
  bob->wait_for_saves();
}

// Right after the broadcast, before any block: every figure of the window counts the payment
// (its coin gone, its change incoming), and a second Send offers only what is left.
TEST(DevnetBridge, EveryFigureCountsAPaymentAtOnce) {
  LocalNet net;
  QTemporaryDir dir;
  auto wallet = ZUTWallet::from_mnemonic(ALICE);
  const std::vector<std::string> receiving = wallet->get_all_addresses();
  const std::string big = receiving[0], small = receiving[1];
  const std::string to = ZUTWallet::from_mnemonic(BOB)->get_receive_address();
  net.call("devnet.fund", {big, 10});
  net.call("devnet.fund", {small, 3.249});
  auto w = open_window(std::move(wallet), dir.filePath("alice.zutw").toStdString(), net.port());
  ASSERT_TRUE(wait_for([&] { return w->figures().figures().spendable_total() == 1'324'900'000; }))
      << console_text(*w).toStdString();

  QString sent;
  // Legacy coins, largest first: the 10 ZUT coin pays; 3.249 stays.
  send_from_window(
      *w, to, "1.5", {"Send"}, [] {}, &sent);
  ASSERT_TRUE(wait_for([&] { return !sent.isEmpty(); })) << console_text(*w).toStdString();
  // Read as the "Sent" box closes: no synchronisation has to come first.
  ASSERT_EQ(w->figures().figures().spendable_total(), 324'900'000);

  const WalletFigures& f = w->figures().figures();
  BalanceCard* card = w->wallet_page()->card();
  AddressesTab* addresses = w->wallet_page()->addresses();
  EXPECT_EQ(card->balance_label()->text(), "3.24900000 ZUT");
  ASSERT_TRUE(card->unconfirmed_label()->text().endsWith(" ZUT incoming — awaiting confirmation"))
      << card->unconfirmed_label()->text().toStdString();
  EXPECT_EQ(addresses->filter_sums()->text(), "Legacy 3.2490  ·  SegWit 0.0000  ·  PQ 0.0000");
  // The address that paid holds nothing now; the coins list the rest and the change, pending.
  QTableView* table = addresses->table();
  const int paid = addresses->model()->row_of(big);
  ASSERT_GE(paid, 0);
  EXPECT_EQ(cell_text(table, paid, AddressTableModel::BALANCE), "0");
  EXPECT_EQ(cell_text(table, addresses->model()->row_of(small), AddressTableModel::BALANCE), "3.24900000");
  int64_t listed = 0, pending = 0;
  for (const UTXO& u : f.coins) {
    EXPECT_NE(u.address, big);
    (u.height > 0 ? listed : pending) += u.value;
  }
  EXPECT_EQ(listed, 324'900'000);
  EXPECT_GT(pending, 0);
  EXPECT_EQ(card->unconfirmed_label()->text(), "⏳ " + format_coins(pending) + " ZUT incoming — awaiting confirmation");
  EXPECT_EQ(row_count(w->wallet_page()->coins()->table()), static_cast<int>(f.coins.size()));

  // A second Send offers what the card shows, and refuses more with what it could spend.
  SendDialog d(w->wallet(), w.get());
  EXPECT_EQ(d.bal_label->text(), "Available: 3.24900000 ZUT");
  EXPECT_EQ(d.coin_combo->itemText(0), "Auto — cheapest first (3.2490 ZUT)");
  w->wait_for_saves();
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv, ZUT_DEVNET); }
