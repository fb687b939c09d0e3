// The History tab, offscreen: its rows, colours, refreshes and menu; and the whole road against
// the local network: pay, the row pending, mine, one confirmation, the builder's fee.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "devnet/server.h"
#include "gui/pages/history_tab.h"
#include "gui/theme.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/local_net.h"
#include "tests/support/modal_script.h"
#include "tests/support/phrases.h"

using namespace zut;
using zut::test::choose_file;
using zut::test::LocalNet;
using zut::test::ModalScript;
using zut::test::wait_for;

namespace {

const std::string& ALICE = zut::test::PHRASE;
const std::string& BOB = zut::test::SECOND_PHRASE;

// Screenshots for a person to look at, when ZUT_SHOTS_DIR names a folder.
void shoot(QWidget* w, const QString& name) {
  // Unset and empty are the same here: an ordinary run writes no pictures.
  const QString dir = qEnvironmentVariable("ZUT_SHOTS_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  w->grab().save(dir + "/" + name + ".png");
}

// Asks the model as the view does, so what is compared is the text on screen. A role with no value
// gives an empty string.
QString cell(const HistoryTab& tab, int row, int col, int role = Qt::DisplayRole) {
  return tab.model->data(tab.model->index(row, col), role).toString();
}

std::string txid_of(char c) { return std::string(64, c); }

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Calls `f` from the event loop until it returns true (a menu or a dialog has opened).
void poll_until(std::function<bool()> f) {
  // Each failed try queues the next one 10 ms later, with no limit on the tries. The timers also
  // fire inside the event loop of an open menu or dialog, which is how a test can act on one. `f`
  // is copied, but what it captures by reference has to outlive the polling.
  QTimer::singleShot(10, [f] {
    if (!f()) poll_until(f);
  });
}

}  // namespace

// Builds a history by hand with each kind of row: received, sent, pending to oneself and not yet
// read. The only script of the wallet is "S", so an output counts as its own just when it carries
// that script.
TEST(HistoryTab, RowsTextsAndColours) {
  WalletHistory h;
  // Each entry is a txid and its height; height 0 means not yet in a block.
  h._set_entries({{txid_of('a'), 100}, {txid_of('b'), 0}, {txid_of('c'), 99}, {txid_of('d'), 98}}, {"S"});
  HistoryTx in;  // 1.5 ZUT to the wallet from outside
  // This input's transaction is not in the history, so the value that went in is unknown and the
  // fee shows as a dash.
  in.inputs = {{txid_of('9'), 0}};
  in.outputs = {{150'000'000, Bytes{'S'}}};
  h._add_tx(txid_of('c'), in);
  HistoryTx out;  // spends it: 0.5 elsewhere, 0.9999 back; fee 0.0001
  // In: 1.5. Out: 0.5 + 0.9999 = 1.4999, which leaves a fee of 0.0001. The wallet's change is
  // 0.9999 - 1.5 = -0.5001, the amount expected below.
  out.inputs = {{txid_of('c'), 0}};
  out.outputs = {{50'000'000, Bytes{'X'}}, {99'990'000, Bytes{'S'}}};
  h._add_tx(txid_of('a'), out);
  HistoryTx self = out;  // pending, to oneself: only the fee leaves
  // Output 1 of a is the 0.9999 that came back. 0.9998 returns again, so amount and fee are both
  // 0.0001.
  self.inputs = {{txid_of('a'), 1}};
  self.outputs = {{99'980'000, Bytes{'S'}}};
  h._add_tx(txid_of('b'), self);
  // Only block 100 gets a time, so a has a date while c and d show a dash.
  h._add_block_time(100, 1'700'000'000);
  // d is never read.

  HistoryTab tab;
  tab.resize(900, 300);
  ASSERT_TRUE(tab.refresh(h, 2100));
  ASSERT_EQ(tab.model->rowCount(), 4);
  const QString minus = QString::fromUtf8("\u2212");
  struct Want {
    QString date, amount, fee, confs, color;
  };
  // Confirmations are tip - height + 1: with tip 2100, a at 100 has 2,001, c at 99 has 2,002 and d
  // at 98 has 2,003. The date is formatted in local time here too, so the test does not depend on
  // the time zone.
  const Want want[] = {
      {"Pending", minus + "0.00010000", "0.00010000", "Pending", "#fc8181"},
      {QDateTime::fromSecsSinceEpoch(1'700'000'000).toString("yyyy-MM-dd HH:mm:ss"), minus + "0.50010000", "0.00010000",
       "2,001", "#fc8181"},
      {"—", "+1.50000000", "—", "2,002", "#68d391"},
      {"—", "unknown", "unknown", "2,003", ""},
  };
  // Pending comes first, then the blocks from the newest down, whatever the order the entries were
  // given in.
  const std::string order[] = {txid_of('b'), txid_of('a'), txid_of('c'), txid_of('d')};
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(tab.txid_at(r).toStdString(), order[r]);
    EXPECT_EQ(cell(tab, r, HistoryModel::DATE), want[r].date);
    EXPECT_EQ(cell(tab, r, HistoryModel::AMOUNT), want[r].amount);
    EXPECT_EQ(cell(tab, r, HistoryModel::FEE), want[r].fee);
    EXPECT_EQ(cell(tab, r, HistoryModel::CONFIRMATIONS), want[r].confs);
    const QVariant fg = tab.model->data(tab.model->index(r, HistoryModel::AMOUNT), Qt::ForegroundRole);
    // An unread row has no colour of its own: the model returns an invalid value, which is
    // compared as an empty string.
    EXPECT_EQ(fg.isValid() ? fg.value<QBrush>().color().name() : QString(), want[r].color);
    EXPECT_EQ(cell(tab, r, HistoryModel::TXID),
              QString::fromStdString(order[r].substr(0, 16) + "..." + order[r].substr(56)));
    EXPECT_EQ(cell(tab, r, HistoryModel::TXID, Qt::ToolTipRole), QString::fromStdString(order[r]));
  }
  tab.show();
  shoot(&tab, "history_tab_rows");

  // Unchanged history and tip: nothing is taken again. A new tip or a new row is.
  tab.view->selectRow(2);
  EXPECT_FALSE(tab.refresh(h, 2100));
  EXPECT_TRUE(tab.refresh(h, 2101));
  EXPECT_EQ(cell(tab, 1, HistoryModel::CONFIRMATIONS), "2,002");
  // The tip stays at 2101, so only the new height of b can make the next refresh take the rows
  // again.
  h._set_entries({{txid_of('a'), 100}, {txid_of('b'), 101}, {txid_of('c'), 99}, {txid_of('d'), 98}}, {"S"});
  EXPECT_TRUE(tab.refresh(h, 2101));
  EXPECT_EQ(tab.txid_at(0).toStdString(), txid_of('b'));  // mined: now the newest block
  // The selection follows its transaction across the new order.
  ASSERT_TRUE(tab.view->selectionModel()->hasSelection());
  EXPECT_EQ(tab.txid_at(tab.view->selectionModel()->selectedRows().value(0).row()).toStdString(), txid_of('c'));
}

TEST(HistoryTab, ContextMenuCopiesTheFullTxidAndDoubleClickAsksForDetails) {
  WalletHistory h;
  h._set_entries({{txid_of('a'), 10}, {txid_of('b'), 11}}, {});
  HistoryTab tab;
  tab.resize(900, 300);
  tab.show();
  tab.refresh(h, 20);
  QString status;
  QObject::connect(&tab, &HistoryTab::status_text, [&](const QString& s) { status = s; });

  // Row 1 (a, the older) through the menu; the empty area below the rows opens none.
  const QPoint on_row = tab.view->visualRect(tab.model->index(1, 0)).center();
  // Queued before the menu is opened: the clipboard is checked right after the call that shows it,
  // so the choice has to be made from within the menu's own event loop.
  poll_until([] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return false;
    EXPECT_EQ(menu->actions().value(0)->text(), "📋  Copy TXID");
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
    return true;
  });
  tab._show_context_menu(on_row);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), txid_of('a'));
  EXPECT_EQ(status.toStdString(), "Copied: " + txid_of('a'));
  // Emptied first, or the txid copied above would still be there and the next check could not tell
  // whether anything was copied.
  QApplication::clipboard()->clear();
  tab._show_context_menu(QPoint(5, tab.view->viewport()->height() - 2));
  EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());

  QString asked;
  QObject::connect(&tab, &HistoryTab::details_requested, [&](const QString& t) { asked = t; });
  emit tab.view->doubleClicked(tab.model->index(0, HistoryModel::AMOUNT));
  EXPECT_EQ(asked.toStdString(), txid_of('b'));
}

// ---- Against the local network ----------------------------------------------------------------

namespace {

// Has to be called before the step that opens the box. It accepts one message box and then stops;
// other modal windows are left alone and the polling goes on.
void answer_next_box() {
  poll_until([] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return false;
    box->accept();
    return true;
  });
}

// Returns a copy, which stays valid when a refresh replaces the model's rows. Empty means that the
// txid has no row yet, so callers that wait test this before they read a field.
std::optional<HistoryRow> row_of(const ZUTWalletWindow& w, const std::string& txid) {
  for (const auto& r : w.wallet_page()->history()->model->rows())
    if (r.txid == txid) return r;
  return std::nullopt;
}

}  // namespace

// Follows one payment of 1.25 out of a funding of 3 through the window: pending, mined, shown in
// the details dialog and exported. At each stage the row is held against what the local network
// reports or what the builder estimated.
TEST(HistoryDevnet, PaymentPendingThenOneConfirmationWithTheBuildersFee) {
  LocalNet net;
  QTemporaryDir dir;
  auto wallet = ZUTWallet::from_mnemonic(ALICE);
  const std::string from = wallet->get_receive_address();
  const std::string to = ZUTWallet::from_mnemonic(BOB)->get_receive_address();
  net.call("devnet.fund", {from, 3});

  ZUTWalletWindow w;
  w.bridge().servers = {{"127.0.0.1", net.port(), false}};
  w.set_wallet(std::move(wallet));
  w.use_file(dir.filePath("alice.zutw"), "history test password");
  w.resize(1000, 720);
  w.show();
  w._show_wallet();
  auto* tabs = w.findChild<QTabWidget*>("walletTabs");
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(2), "History");
  EXPECT_EQ(tabs->tabText(3), "Console");
  tabs->setCurrentIndex(2);

  // The funding shows as received, confirmed.
  ASSERT_TRUE(wait_for([&] {
    // The count is tested first, as there is no row 0 to read until the funding arrives.
    return w.wallet_page()->history()->model->rowCount() == 1 &&
           w.wallet_page()->history()->model->rows()[0].net == 3 * COIN;
  })) << w.wallet_page()->console()->toPlainText().toStdString();
  EXPECT_EQ(w.wallet_page()->history()->model->rows()[0].confirmations, 1);

  // The builder's fee for this payment, as the window's payment will choose it.
  const int64_t builder_fee = TxBuilder::estimate_fee_typed(w.wallet()->utxos(), 2);
  answer_next_box();
  w.bridge().send_tx(QString::fromStdString(to), 5 * COIN / 4, std::nullopt, std::nullopt);
  // The payment's txid as the devnet holds it.
  std::string txid;
  // Looks the payment up by the recipient's script, so the txid comes from the network and not
  // from the window under test.
  ASSERT_TRUE(wait_for([&] {
    const Json hist = net.call("blockchain.scripthash.get_history", {script_to_scripthash(address_to_script(to))});
    if (hist.empty()) return false;
    txid = hist[0]["tx_hash"];
    return true;
  }));
  // A row can be listed before its transaction has been read, and until then its amount and fee
  // are unknown. Hence the wait for `fetched` as well.
  ASSERT_TRUE(wait_for([&] { return row_of(w, txid) && row_of(w, txid)->fetched; }))
      << w.wallet_page()->console()->toPlainText().toStdString();
  HistoryRow pending = *row_of(w, txid);
  EXPECT_TRUE(pending.pending());
  EXPECT_EQ(w.wallet_page()->history()->txid_at(0).toStdString(), txid);  // pending on top
  EXPECT_EQ(cell(*w.wallet_page()->history(), 0, HistoryModel::CONFIRMATIONS), "Pending");
  // What the devnet says the transaction pays its miner is what the builder chose.
  const Json tx = net.call("blockchain.transaction.get", {txid, true});
  // The fee comes as a decimal number of coins in a double. Rounding matters: a product a hair
  // under the whole number would lose one unit if it were cut off.
  const int64_t chain_fee = std::llround(tx["fee"].get<double>() * 1e8);
  EXPECT_EQ(pending.fee, chain_fee);
  EXPECT_EQ(pending.fee, builder_fee);
  // `sent` is the whole coin spent, not the payment. With a fee f, 3 goes in and 1.75 - f comes
  // back, so the net is -(1.25 + f).
  EXPECT_EQ(pending.sent, 3 * COIN);
  EXPECT_EQ(pending.net, -(125'000'000 + builder_fee));
  EXPECT_EQ(pending.received, 3 * COIN - 125'000'000 - builder_fee);
  shoot(&w, "history_devnet_pending");

  const int64_t tip = net.call("devnet.mine", {1});
  ASSERT_TRUE(wait_for([&] { return row_of(w, txid) && row_of(w, txid)->confirmations == 1; }))
      << w.wallet_page()->console()->toPlainText().toStdString();
  const HistoryRow mined = *row_of(w, txid);
  EXPECT_EQ(mined.height, tip);
  EXPECT_EQ(mined.fee, builder_fee);
  // The block's time may come later than its height, so it has a wait of its own.
  ASSERT_TRUE(wait_for([&] { return row_of(w, txid)->time.has_value(); }));
  EXPECT_EQ(row_of(w, txid)->time, int64_t(net.block_time(static_cast<int>(tip))));
  EXPECT_EQ(w.wallet_page()->history()->txid_at(0).toStdString(), txid);
  EXPECT_EQ(cell(*w.wallet_page()->history(), 0, HistoryModel::CONFIRMATIONS), "1");
  shoot(&w, "history_devnet_mined");

  // A double-click opens the details dialog of that transaction, read from its bytes, counted
  // from the history, with the fee the wallet paid; no devnet txid goes to the public explorer.
  bool shown = false, explorer_off = false;
  // Queued before the double-click. If one of the values differs, `shown` stays false and the wait
  // below fails.
  poll_until([&] {
    auto* d = qobject_cast<TxDetailsDialog*>(QApplication::activeModalWidget());
    if (!d) return false;
    shown = d->txid.toStdString() == txid && d->view && d->status.height == tip && d->status.confirmations == 1 &&
            d->status.fee == builder_fee;
    explorer_off = !d->explorer_btn->isEnabled();
    shoot(d, "history_devnet_details");
    d->accept();
    return true;
  });
  emit w.wallet_page()->history()->view->doubleClicked(w.wallet_page()->history()->model->index(0, 0));
  EXPECT_TRUE(wait_for([&] { return shown; }));
  EXPECT_TRUE(explorer_off);

  // Export: the rows as the tab shows them, cell by cell; bad targets are refused with the
  // reason and leave what was there.
  w.wallet()->set_label(LabelKind::tx, txid, "=rent, \"Jan\"");
  // Saved before the file's bytes are read, so that the new label is already in them and the
  // comparison after the export sees only what the export did.
  w.store()->save();
  const QByteArray wallet_bytes = read_all(*w.file_path());
  // The second path uses the wallet file as if it were a folder, so opening it fails with "Not a
  // directory" for any user, root included.
  const QString csv = dir.filePath("history.csv"), blocked = dir.filePath("alice.zutw/history.csv");
  {
    ModalScript script;
    QString title, preset;
    // One click leads through all three choices: after each refusal the file is asked for again,
    // until the third can be written.
    script.then(choose_file(*w.file_path(), &title, &preset, QStringList{"CSV files (*.csv)"}))
        .then(choose_file(blocked, nullptr, nullptr, QStringList{"CSV files (*.csv)"}))
        .then(choose_file(csv, nullptr, nullptr, QStringList{"CSV files (*.csv)"}));
    w.wallet_page()->history()->export_button->click();  // the wallet file is refused before any question
    EXPECT_EQ(title, "Export the history");
    EXPECT_TRUE(QFileInfo(preset).fileName().startsWith("alice-history-")) << preset.toStdString();
    // Two refusals and one success. The check stops the test before the boxes are read by index.
    ASSERT_EQ(script.boxes.size(), 3u);
    EXPECT_EQ(script.boxes[0].text, "The history cannot be written over the wallet file itself");
    EXPECT_EQ(script.boxes[1].text, "The history could not be written to " + blocked + "\n\nReason: Not a directory");
    EXPECT_EQ(script.boxes[2].title, "History exported");
    EXPECT_EQ(script.boxes[2].text, "2 transaction(s) written to:\n\n" + csv);
  }
  EXPECT_EQ(read_all(*w.file_path()), wallet_bytes);
  const QDateTime block_time = QDateTime::fromSecsSinceEpoch(*row_of(w, txid)->time, Qt::UTC);
  // The label, =rent, "Jan", gets an apostrophe in front so that a spreadsheet does not take it
  // for a formula. Then it is put in quotes for its comma, with its own quotes doubled. The minus
  // is a plain hyphen here, unlike the sign in the tab.
  const std::string want = "date,txid,amount,fee,confirmations,label\r\n" +
                           block_time.toString(Qt::ISODate).toStdString() + "," + txid + ",-" +
                           coins_text(125'000'000 + builder_fee) + "," + coins_text(builder_fee) +
                           ",1,\"'=rent, \"\"Jan\"\"\"\r\n";
  const QByteArray got = read_all(csv);
  EXPECT_TRUE(got.toStdString().starts_with(want)) << got.toStdString();
  // The last row is the funding: no fee, since its inputs are not the wallet's, 2 confirmations
  // after the second block, and an empty label.
  EXPECT_TRUE(got.toStdString().ends_with(",3.00000000,,2,\r\n")) << got.toStdString();
  // Lets saves still under way finish while the temporary folder exists.
  w.wait_for_saves();
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv, ZUT_DEVNET); }
