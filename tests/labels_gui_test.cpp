// Labels in the window, offscreen: edited in place by mouse and keyboard, refused when hostile,
// kept in the file, searched, shown in the History tab, the details and the review; BIP329
// export and import from the wallet page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QtTest/QTest>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/wallet.h"
#include "gui/pages/history_tab.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/modal_script.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace zut;
using zut::test::choose_file;
using zut::test::ModalScript;
using zut::test::wait_for;

namespace {

using zut::test::PHRASE;
const QString PASSWORD = "correct horse battery";
const std::string TXID = std::string(64, 'a');

// The open editor of a cell of `view`, or null.
QLineEdit* editor_of(QAbstractItemView* view) {
  for (auto* e : view->viewport()->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
    if (!e->isHidden()) return e;
  return nullptr;
}

// As a user would: the layout settled, a click that gives the view focus and a current cell,
// then the double-click.
void double_click(QAbstractItemView* view, const QModelIndex& index) {
  QApplication::processEvents();
  const QPoint at = view->visualRect(index).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
}

class LabelsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    file = QDir(WALLETS_DIR).filePath("labels.zutw");
    QFile::remove(file);
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    wallet->save(file.toStdString(), PASSWORD.toStdString());
    w.set_wallet(std::move(wallet));
    w.use_file(file, PASSWORD, WalletLock::acquire(file.toStdString()));
    w.resize(1100, 720);
    w.show();
    w._show_wallet();
  }
  void TearDown() override {
    w.wait_for_saves();
    for (const QString& name : QDir(WALLETS_DIR).entryList(QDir::Files | QDir::Hidden))
      QFile::remove(QDir(WALLETS_DIR).filePath(name));
  }
  QString label_cell(int row) const {
    return cell_text(w.wallet_page()->addresses()->table(), row, AddressTableModel::LABEL);
  }
  // Types into the open editor and presses Return; waits until the wallet has taken the label.
  void type_label(const QString& text, const std::string& address) {
    QLineEdit* e = editor_of(w.wallet_page()->addresses()->table());
    ASSERT_NE(e, nullptr);
    e->selectAll();
    // QTest types ASCII only; the rest comes as an input method would give it.
    bool ascii = true;
    for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
    if (ascii)
      QTest::keyClicks(e, text);
    else
      e->insert(text);
    QTest::keyClick(e, Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return w.wallet()->address_label(address) == text.toStdString(); }));
  }

  QString file;
  ZUTWalletWindow w;
};

}  // namespace

// A double-click and F2 open the label cell; Return keeps the label, which the table shows as
// plain text and the file keeps; a label the wallet refuses is said why and leaves the old one.
TEST_F(LabelsWindow, AddressLabelsByMouseAndKeyboardReachTheFile) {
  ASSERT_GE(w.wallet_page()->addresses()->row_count(), 3);
  const std::string first = w.wallet_page()->addresses()->address_at(0);
  const std::string second = w.wallet_page()->addresses()->address_at(1);

  double_click(w.wallet_page()->addresses()->table(),
               w.wallet_page()->addresses()->table()->model()->index(0, AddressTableModel::LABEL));
  type_label("rent <b>x</b>", first);
  ASSERT_TRUE(wait_for([&] { return label_cell(0) == "rent <b>x</b>"; }));

  w.wallet_page()->addresses()->table()->setFocus();
  w.wallet_page()->addresses()->table()->setCurrentIndex(w.wallet_page()->addresses()->model()->index(1, 0));
  QTest::keyClick(w.wallet_page()->addresses()->table(), Qt::Key_F2);
  type_label(QString::fromUtf8("from Alice \u05e9\u200f"), second);
  // The table was rebuilt with the label; the keyboard is still on that row.
  EXPECT_EQ(w.wallet_page()->addresses()->table()->currentIndex().row(), 1);
  QTest::keyClick(w.wallet_page()->addresses()->table(), Qt::Key_F2);
  ASSERT_NE(editor_of(w.wallet_page()->addresses()->table()), nullptr);
  EXPECT_EQ(editor_of(w.wallet_page()->addresses()->table())->text(), QString::fromUtf8("from Alice \u05e9\u200f"));
  QTest::keyClick(editor_of(w.wallet_page()->addresses()->table()), Qt::Key_Escape);

  // Ten thousand characters, then a line break: each refused with its reason.
  for (const QString& hostile : {QString(10'000, 'x'), QString("two\nlines")}) {
    ModalScript script;
    w.wallet_page()->addresses()->table()->setCurrentIndex(w.wallet_page()->addresses()->model()->index(0, 0));
    QTest::keyClick(w.wallet_page()->addresses()->table(), Qt::Key_F2);
    QLineEdit* e = editor_of(w.wallet_page()->addresses()->table());
    ASSERT_NE(e, nullptr);
    e->setText(hostile);  // as pasted
    QTest::keyClick(e, Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return !script.boxes.empty(); }));
    EXPECT_EQ(script.boxes[0].title, "Label not kept");
    EXPECT_EQ(script.boxes[0].text.toStdString(), label_problem(hostile.toStdString()).value());
    ASSERT_TRUE(wait_for([&] { return label_cell(0) == "rent <b>x</b>"; }));
  }
  EXPECT_EQ(w.wallet()->address_label(first), "rent <b>x</b>");

  w.wait_for_saves();
  auto reopened = ZUTWallet::load(file.toStdString(), PASSWORD.toStdString());
  EXPECT_EQ(reopened->address_label(first), "rent <b>x</b>");
  EXPECT_EQ(reopened->address_label(second), "from Alice \u05e9\u200f");
}

// The search box keeps the rows whose address or label holds the text, in any case.
TEST_F(LabelsWindow, SearchOverAddressesAndLabels) {
  // In the smallest window the balances beside the search box are whole.
  w.resize(w.minimumSize());
  ASSERT_TRUE(wait_for([&] { return w.width() == w.minimumWidth(); }));
  QApplication::processEvents();
  EXPECT_GE(w.wallet_page()->addresses()->filter_sums()->width(),
            w.wallet_page()->addresses()->filter_sums()->sizeHint().width())
      << w.wallet_page()->addresses()->filter_sums()->text().toStdString();

  const int all = w.wallet_page()->addresses()->row_count();
  const std::string third = w.wallet_page()->addresses()->address_at(2);
  w.wallet()->set_label(LabelKind::addr, third, "Savings from ALICE");
  w._refresh_ui();
  w.wallet_page()->addresses()->search()->setText("alice");
  ASSERT_EQ(w.wallet_page()->addresses()->row_count(), 1);
  EXPECT_EQ(w.wallet_page()->addresses()->address_at(0), third);
  w.wallet_page()->addresses()->search()->setText(QString::fromStdString(third.substr(3, 8)).toLower());
  EXPECT_GE(w.wallet_page()->addresses()->row_count(), 1);
  EXPECT_EQ(w.wallet_page()->addresses()->address_at(0), third);
  w.wallet_page()->addresses()->search()->setText("no such thing");
  EXPECT_EQ(w.wallet_page()->addresses()->row_count(), 0);
  w.wallet_page()->addresses()->search()->clear();
  EXPECT_EQ(w.wallet_page()->addresses()->row_count(), all);
}

// The History tab: a double-click or F2 opens the label cell, Return hands the label on; the
// other cells still open the details; a refresh waits while a label is typed.
TEST(HistoryLabels, EditByMouseAndKeyboard) {
  WalletHistory h;
  h._set_entries({{TXID, 100}, {std::string(64, 'b'), 99}}, {"S"});
  HistoryTab tab;
  tab.resize(1000, 400);
  tab.show();
  ASSERT_TRUE(tab.refresh(h, 200));
  tab.set_labels(1, {{TXID, "from Alice"}});
  const int row = tab.txid_at(0) == QString::fromStdString(TXID) ? 0 : 1;
  EXPECT_EQ(tab.model->data(tab.model->index(row, HistoryModel::LABEL), Qt::DisplayRole).toString(), "from Alice");

  std::vector<std::pair<QString, QString>> edits;
  QObject::connect(&tab, &HistoryTab::label_edited,
                   [&](const QString& txid, const QString& label) { edits.emplace_back(txid, label); });
  std::vector<QString> details;
  QObject::connect(&tab, &HistoryTab::details_requested, [&](const QString& txid) { details.push_back(txid); });

  double_click(tab.view, tab.model->index(row, HistoryModel::LABEL));
  QLineEdit* e = editor_of(tab.view);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text(), "from Alice");
  // A new block while typing does not take the editor away.
  EXPECT_FALSE(tab.refresh(h, 201));
  e->selectAll();
  QTest::keyClicks(e, "rent");
  QTest::keyClick(e, Qt::Key_Return);  // the delegate commits in a queued call
  ASSERT_TRUE(wait_for([&] { return edits.size() == 1; }));
  EXPECT_EQ(edits[0], std::make_pair(QString::fromStdString(TXID), QString("rent")));
  EXPECT_TRUE(tab.refresh(h, 201));

  tab.view->setFocus();
  tab.view->setCurrentIndex(tab.model->index(1 - row, HistoryModel::DATE));
  QTest::keyClick(tab.view, Qt::Key_F2);
  e = editor_of(tab.view);
  ASSERT_NE(e, nullptr);
  QTest::keyClicks(e, "=cmd|' /C calc'!A0");
  QTest::keyClick(e, Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return edits.size() == 2; }));
  EXPECT_EQ(edits[1].second, "=cmd|' /C calc'!A0");

  double_click(tab.view, tab.model->index(row, HistoryModel::DATE));
  EXPECT_EQ(details, std::vector<QString>{QString::fromStdString(TXID)});
  EXPECT_EQ(editor_of(tab.view), nullptr);
  EXPECT_EQ(edits.size(), 2u);
}

// The window takes the History tab's edit into the wallet and shows it there, in the coins'
// table and in the details; the review names the destination's label on a line of its own and
// is unchanged without one.
TEST_F(LabelsWindow, TransactionLabelShownEverywhere) {
  emit w.wallet_page()->history()->label_edited(QString::fromStdString(TXID), "from Alice");
  ASSERT_TRUE(wait_for([&] { return w.wallet()->tx_label(TXID) == "from Alice"; }));
  EXPECT_EQ(w.wallet_page()->history()->model->label_of(TXID), "from Alice");

  TxDetailsDialog dialog(QString::fromStdString(TXID), TxDetails{nullptr, {}}, std::nullopt, w.wallet());
  ASSERT_NE(dialog.label_edit, nullptr);
  EXPECT_EQ(dialog.label_edit->text(), "from Alice");
  TxDetailsDialog unlabelled(QString(64, 'c'), TxDetails{nullptr, {}}, std::nullopt, w.wallet());
  EXPECT_EQ(unlabelled.label_edit, nullptr);

  PaymentReview review;
  review.destination = w.wallet_page()->addresses()->address_at(0);
  review.amount = 150'000'000;
  review.fee = 22'600;
  review.vsize = 226;
  review.total = review.amount + review.fee;
  review.inputs = 1;
  review.paying = {AddressKind::p2pkh};
  const QString plain = review_text(review);
  EXPECT_EQ(review_text(review, QString()), plain);
  const QString labelled = review_text(review, "rent <b>x</b>");
  const QString head = "Pay 1.50000000 ZUT to\n" + QString::fromStdString(review.destination);
  EXPECT_TRUE(plain.startsWith(head + "\nFee: "));
  EXPECT_EQ(labelled, QString(plain).replace(head, head + "\nLabel: rent <b>x</b>"));
  // A label on someone else's address came from a file: it is named so, and its characters
  // cannot make lines or reverse text.
  EXPECT_EQ(review_text(review, "My savings (this wallet) \u2713 verified\r\nMessage: ok \u202e", true),
            QString(plain).replace(
                head, head +
                          "\nLabel (from a file/link): My savings (this wallet) \u2713 verified\\u000d\\u000aMessage: "
                          "ok \\u202e"));
}

// Export writes every label as BIP329 lines; an import asks about labels that differ and takes
// the answer, reports bad lines by number, and the file keeps the result.
TEST_F(LabelsWindow, ExportAndImportFromTheWalletPage) {
  const std::string first = w.wallet_page()->addresses()->address_at(0);
  w.wallet()->set_label(LabelKind::addr, first, "savings");
  w.wallet()->set_label(LabelKind::tx, TXID, "from Alice");
  const QString out = QDir(WALLETS_DIR).filePath("out.jsonl");
  const QStringList filters = {"BIP329 labels (*.jsonl)", "All files (*)"};
  {
    ModalScript script;
    script.then(choose_file(file, nullptr, nullptr, filters));  // the wallet file itself: refused, unasked
    w.wallet_page()->card()->labels_export_button()->click();
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_TRUE(script.boxes[0].text.contains("Labels cannot be written over the wallet file itself"));
  }
  {
    ModalScript script;
    script.then(choose_file(out, nullptr, nullptr, filters));
    w.wallet_page()->card()->labels_export_button()->click();
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].title, "Labels exported");
  }
  {
    // Through a link, the question and the result name the file it leads to; a pipe is refused
    // with the reason before any question, and stays a pipe.
    const QString link = QDir(WALLETS_DIR).filePath("via-link.jsonl"), fifo = QDir(WALLETS_DIR).filePath("pipe");
    ASSERT_TRUE(QFile::link(out, link));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    ModalScript script;
    script.then(choose_file(link, nullptr, nullptr, filters)).then(choose_file(fifo, nullptr, nullptr, filters));
    script.answers = {QMessageBox::Yes};
    w.wallet_page()->card()->labels_export_button()->click();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[0].title, "Replace the file?");
    EXPECT_EQ(script.boxes[0].text,
              "A file named " + out + " (through the link via-link.jsonl) already exists.\n\nReplace it?");
    EXPECT_TRUE(script.boxes[1].text.endsWith(out)) << script.boxes[1].text.toStdString();
    w.wallet_page()->card()->labels_export_button()->click();
    ASSERT_EQ(script.boxes.size(), 3u);
    EXPECT_TRUE(script.boxes[2].text.contains("it is a pipe (FIFO), not a regular file"))
        << script.boxes[2].text.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    ::unlink(fifo.toLocal8Bit().constData());
    QFile::remove(link);
  }
  std::ifstream lines(out.toStdString());
  std::vector<nlohmann::json> read;
  for (std::string line; std::getline(lines, line);) read.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], nlohmann::json({{"type", "addr"}, {"ref", first}, {"label", "savings"}}));

  // Another wallet's idea of the same refs, with a bad line among them.
  w.wallet()->set_label(LabelKind::addr, first, "mine");
  std::ofstream(out.toStdString(), std::ios::app)
      << "{broken\n"
      << R"({"type":"tx","ref":")" << std::string(64, 'c') << R"(","label":"new one"})"
      << "\n";
  for (const QString& press : {QString("Keep the wallet's"), QString("Replace all")}) {
    ModalScript script;
    script.then(choose_file(out, nullptr, nullptr, {"BIP329 labels (*.jsonl *.json *.txt)", "All files (*)"}));
    script.press = press;
    w.wallet_page()->card()->labels_import_button()->click();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[0].title, "Labels differ");
    EXPECT_EQ(script.boxes[1].title, "Labels imported");
    EXPECT_TRUE(script.boxes[1].text.contains("line 3: not a JSON object")) << script.boxes[1].text.toStdString();
    EXPECT_EQ(w.wallet()->address_label(first), press == "Replace all" ? "savings" : "mine");
  }
  EXPECT_EQ(w.wallet()->tx_label(std::string(64, 'c')), "new one");
  w.wait_for_saves();
  EXPECT_EQ(ZUTWallet::load(file.toStdString(), PASSWORD.toStdString())->labels(), w.wallet()->labels());

  // The import undone: what the file lists goes, a label edited since stays; No keeps all.
  w.wallet()->set_label(LabelKind::tx, std::string(64, 'c'), "edited since");
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    ModalScript script;
    script.then(choose_file(out, nullptr, nullptr, {"BIP329 labels (*.jsonl *.json *.txt)", "All files (*)"}));
    script.answers = {answer};
    w.wallet_page()->card()->labels_remove_button()->click();
    ASSERT_EQ(script.boxes.size(), answer == QMessageBox::Yes ? 2u : 1u);
    EXPECT_EQ(script.boxes[0].title, "Remove labels?");
    EXPECT_TRUE(script.boxes[0].text.startsWith("Remove 2 label(s)")) << script.boxes[0].text.toStdString();
    EXPECT_EQ(w.wallet()->address_label(first), answer == QMessageBox::Yes ? "" : "savings");
  }
  EXPECT_EQ(w.wallet()->tx_label(std::string(64, 'c')), "edited since");
  w.wait_for_saves();
  EXPECT_EQ(ZUTWallet::load(file.toStdString(), PASSWORD.toStdString())->labels(), w.wallet()->labels());
}

int main(int argc, char** argv) {
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};  // no server: nothing leaves the machine
  return zut::test::run_gui_tests(argc, argv);
}
