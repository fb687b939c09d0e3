// The transaction details dialog and the window's road to it: double-click, fetch through the
// bridge, the reply handler and the per-txid cache. Offscreen; the end-to-end cases run against
// the fake Electrum server. URLs go to a handler of this test, never to a browser.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <ctime>
#include <functional>
#include <memory>

#include "core/wallet.h"
#include "gui/theme.h"
#include "gui/tx_details.h"
#include "gui/window.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"

using namespace zut;
using zut::test::FakeElectrumServer;

// Stands in for the system browser.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  UrlCatcher() {
    QDesktopServices::setUrlHandler("https", this, "open");
    QDesktopServices::setUrlHandler("http", this, "open");
  }
  ~UrlCatcher() override {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
  }
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls << url; }
};

namespace {

const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char* const FOREIGN = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";

std::string txid_of(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}
QString qtxid(int n) { return QString::fromStdString(txid_of(n)); }

QVariantMap info_of(const Json& j) { return json_to_variant(j).toMap(); }

using zut::test::wait_for;

// What a details dialog showed.
struct View {
  QString title;
  QString txid;
  std::optional<UTXO> utxo;
  QStringList values;  // status, height, time, size; empty without details
  QString status_style;
  QString inputs_header, inputs, outputs_header, outputs;
  QString note;  // empty with details
  QPixmap shot;
};

View view_of(TxDetailsDialog& d) {
  View v;
  v.title = d.windowTitle();
  v.txid = d.txid_edit->text();
  v.utxo = d.utxo;
  if (auto* grid = d.findChild<QGridLayout*>()) {
    for (int r = 0; r < grid->rowCount(); ++r)
      v.values << static_cast<QLabel*>(grid->itemAtPosition(r, 1)->widget())->text();
    v.status_style = grid->itemAtPosition(0, 1)->widget()->styleSheet();
  }
  const auto boxes = d.findChildren<QTextEdit*>("txList");
  auto header = [](QTextEdit* box) { return box->parentWidget()->findChild<QLabel*>("fieldLabel")->text(); };
  if (boxes.size() == 2) {
    v.inputs_header = header(boxes[0]);
    v.inputs = boxes[0]->toPlainText();
    v.outputs_header = header(boxes[1]);
    v.outputs = boxes[1]->toPlainText();
  }
  if (auto* note = d.findChild<QLabel*>("noteLabel")) v.note = note->text();
  return v;
}

// Answers the modals the window opens: message boxes are recorded and closed with OK, details
// dialogs are recorded (and grabbed) and closed. Events keep their order.
class Modals {
 public:
  Modals() {
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  struct Event {
    QString kind;  // "box" or "dialog"
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    View view;
  };
  std::vector<Event> events;
  size_t dialogs() const {
    return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "dialog"; });
  }
  // Waits until n dialogs have been shown and closed.
  bool settled(size_t n) {
    return wait_for([&] { return dialogs() == n && !QApplication::activeModalWidget(); });
  }

 private:
  void _poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    for (const auto& h : _handled)
      if (h == w) return;
    _handled.emplace_back(w);
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      events.push_back({"box", box->windowTitle(), box->text(), box->icon(), {}});
      QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
    } else if (auto* d = qobject_cast<TxDetailsDialog*>(w)) {
      Event e{"dialog", d->windowTitle(), {}, QMessageBox::NoIcon, view_of(*d)};
      e.view.shot = d->grab();
      events.push_back(e);
      QTimer::singleShot(0, d, &QDialog::accept);
    } else {
      ADD_FAILURE() << "unexpected modal: " << w->windowTitle().toStdString();
      if (auto* other = qobject_cast<QDialog*>(w)) QTimer::singleShot(0, other, &QDialog::reject);
    }
  }
  QTimer _timer;
  std::vector<QPointer<QWidget>> _handled;
};

UTXO utxo(int n, uint32_t vout, int64_t height) { return UTXO{txid_of(n), vout, COIN, "", {}, height, 0, false}; }

}  // namespace

// ---- The dialog ----

TEST(TxDetailsDialog, SummaryGrid) {
  struct Case {
    const char* name;
    Json info;
    std::optional<int64_t> utxo_height;  // absent: no utxo
    const char* status;
    const char* colour;
    const char* height;
    const char* time;
    const char* size;
  };
  const Json out = Json::array({{{"value", 1.0}, {"n", 0}}});
  auto with_out = [&](Json j) {
    j["vout"] = out;
    return j;
  };
  // Local time is UTC+2 here (see main): 1700000000 is 2023-11-14 22:13:20 UTC.
  const Case cases[] = {
      {"confirmed", with_out({{"confirmations", 2500}, {"height", 1000}, {"blocktime", 1700000000}, {"size", 225}}),
       std::int64_t(990), "2,500 confirmation(s)", "#68d391", "990", "2023-11-15 00:13:20", "225 bytes"},
      {"nothing", with_out(Json::object()), std::nullopt, "Unconfirmed (in mempool)", "#f6ad55", "—", "Pending", "—"},
      {"nulls and zeros",
       with_out({{"confirmations", nullptr}, {"height", 0}, {"blocktime", 0}, {"time", 0}, {"size", 0}}),
       std::int64_t(0), "Unconfirmed (in mempool)", "#f6ad55", "—", "Pending", "—"},
      {"unconfirmed output, member height", with_out({{"confirmations", 1}, {"height", 1000}}), std::int64_t(0),
       "1 confirmation(s)", "#68d391", "1,000", "Pending", "—"},
      {"no utxo, member height", with_out({{"confirmations", 1234567}, {"height", 98765}}), std::nullopt,
       "1,234,567 confirmation(s)", "#68d391", "98,765", "Pending", "—"},
      {"time without blocktime, vsize without size",
       with_out({{"blocktime", 0}, {"time", 1000000000}, {"size", 0}, {"vsize", 141}}), std::nullopt,
       "Unconfirmed (in mempool)", "#f6ad55", "—", "2001-09-09 03:46:40", "141 bytes"},
      {"blocktime before time",
       with_out({{"blocktime", 1000000000}, {"time", 1700000000}, {"size", 300}, {"vsize", 141}}), std::nullopt,
       "Unconfirmed (in mempool)", "#f6ad55", "—", "2001-09-09 03:46:40", "300 bytes"},
      {"negative confirmations and height", with_out({{"confirmations", -3}, {"height", -1}}), std::int64_t(-1),
       "Unconfirmed (in mempool)", "#f6ad55", "—", "Pending", "—"},
      // Members of the wrong type count as missing.
      {"wrong types",
       with_out({{"confirmations", "5"},
                 {"height", "<b>7</b>"},
                 {"blocktime", "soon"},
                 {"time", 1000000000},
                 {"size", "<img src=x>"},
                 {"vsize", 99}}),
       std::nullopt, "Unconfirmed (in mempool)", "#f6ad55", "—", "2001-09-09 03:46:40", "99 bytes"},
      {"whole number as a double", with_out({{"confirmations", 7.0}, {"size", 250.5}}), std::nullopt,
       "7 confirmation(s)", "#68d391", "—", "Pending", "250.5 bytes"},
      {"time beyond year 9999", with_out({{"blocktime", 400000000000LL}}), std::nullopt, "Unconfirmed (in mempool)",
       "#f6ad55", "—", "Pending", "—"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UTXO> u;
    if (c.utxo_height) u = utxo(1, 0, *c.utxo_height);
    TxDetailsDialog d(qtxid(1), info_of(c.info), u, nullptr);
    View v = view_of(d);
    EXPECT_EQ(v.values, (QStringList{c.status, c.height, c.time, c.size}));
    EXPECT_EQ(v.status_style, QString("color: %1; font-weight: bold; background: transparent;").arg(c.colour));
  }
}

TEST(TxDetailsDialog, InputsBox) {
  const std::string long_id = txid_of(0xabcdef);
  const std::string id28(28, 'e');
  struct Case {
    const char* name;
    Json vin;  // null: no member
    const char* header;
    QString text;
  };
  const Case cases[] = {
      {"coinbase alone", Json::array({{{"coinbase", "03a0860100"}, {"sequence", 0}}}),
       "Inputs (1):", "⛏  Coinbase — newly generated coins (block reward)"},
      {"coinbase first, whatever follows", Json::array({{{"coinbase", ""}}, {{"txid", long_id}, {"vout", 3}}}),
       "Inputs (2):", "⛏  Coinbase — newly generated coins (block reward)"},
      {"spent outputs",
       Json::array(
           {{{"txid", long_id}, {"vout", 3}}, {{"txid", id28}, {"vout", 0}}, {{"txid", id28 + "f"}, {"vout", 12}}}),
       "Inputs (3):",
       "0000000000000000...00abcdef:3\n" + QString::fromStdString(id28) + ":0\neeeeeeeeeeeeeeee...eeeeeeef:12"},
      {"missing and odd members", Json::array({Json::object(), {{"txid", 5}, {"vout", "1"}}, "not an input"}),
       "Inputs (3):", "?:?\n?:?\n?:?"},
      {"no inputs", Json::array(), "Inputs (0):", "—"},
      {"no vin member", nullptr, "Inputs (0):", "—"},
      {"vin not an array", "x", "Inputs (0):", "—"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json info = {{"vout", Json::array({{{"value", 1}, {"n", 0}}})}};
    if (!c.vin.is_null()) info["vin"] = c.vin;
    TxDetailsDialog d(qtxid(2), info_of(info), std::nullopt, nullptr);
    View v = view_of(d);
    EXPECT_EQ(v.inputs_header, c.header);
    EXPECT_EQ(v.inputs, c.text);
  }
}

TEST(TxDetailsDialog, OutputsBoxMarksTheWalletsAddresses) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const QString receive = QString::fromStdString(wallet->get_all_addresses().at(0));
  QString change;
  for (const auto& a : wallet->addresses())
    if (a.is_change) change = QString::fromStdString(a.address);
  ASSERT_FALSE(change.isEmpty());
  const std::string r = receive.toStdString(), c = change.toStdString();
  const Json vout = Json::array({
      {{"value", 0.1}, {"n", 0}, {"scriptPubKey", {{"addresses", Json::array({r})}, {"type", "pubkeyhash"}}}},
      {{"value", 0.2}, {"n", 1}, {"scriptPubKey", {{"addresses", Json::array()}, {"address", c}}}},
      {{"value", 12.5}, {"n", 2}, {"scriptPubKey", {{"address", FOREIGN}}}},
      {{"value", 0}, {"n", 3}, {"scriptPubKey", {{"type", "nulldata"}}}},
      {{"value", 1}, {"scriptPubKey", {{"addresses", Json::array({FOREIGN, r})}}}},  // one of two is ours
      {{"n", 5}},                                                                    // no value, no script
      "not an output",
  });
  TxDetailsDialog d(qtxid(3), info_of({{"vout", vout}}), std::nullopt, wallet.get());
  View v = view_of(d);
  // 0.1 + 0.2 + 12.5 + 1 as doubles, rounded to 8 decimals.
  EXPECT_EQ(v.outputs_header, "Outputs (7) — total 13.80000000 ZUT:");
  const QStringList expected = {
      "🟢 #0  0.10000000 ZUT  →  " + receive,
      "🟢 #1  0.20000000 ZUT  →  " + change,
      QString("   #2  12.50000000 ZUT  →  ") + FOREIGN,
      "   #3  0.00000000 ZUT  →  (non-standard / unspendable)",
      QString("🟢 #?  1.00000000 ZUT  →  ") + FOREIGN + ", " + receive,
      "   #5  0.00000000 ZUT  →  (non-standard / unspendable)",
      "   #?  0.00000000 ZUT  →  (non-standard / unspendable)",
  };
  EXPECT_EQ(v.outputs.split('\n'), expected);

  // Without a wallet nothing is marked.
  TxDetailsDialog bare(qtxid(3), info_of({{"vout", vout}}), std::nullopt, nullptr);
  EXPECT_FALSE(view_of(bare).outputs.contains("🟢"));
}

TEST(TxDetailsDialog, NoteWithoutOutputs) {
  for (const Json& info : {Json::object(), Json{{"vout", Json::array()}, {"confirmations", 5}}, Json{{"vout", "x"}},
                           Json{{"vout", Json::object({{"0", 1}})}}}) {
    SCOPED_TRACE(info.dump());
    TxDetailsDialog d(qtxid(4), info_of(info), std::nullopt, nullptr);
    View v = view_of(d);
    EXPECT_EQ(v.note,
              "Detailed breakdown is not available from the connected server.\n"
              "Open this transaction in the block explorer for full details.");
    EXPECT_TRUE(d.findChild<QLabel*>("noteLabel")->wordWrap());
    EXPECT_TRUE(v.values.isEmpty());
    EXPECT_TRUE(d.findChildren<QTextEdit*>().isEmpty());
    EXPECT_EQ(d.explorer_btn->text(), "🌐 Open in Explorer");
  }
}

TEST(TxDetailsDialog, FrameThemeAndCopy) {
  TxDetailsDialog d(qtxid(5), info_of({{"vout", Json::array({{{"value", 1}, {"n", 0}}})}}), std::nullopt, nullptr);
  EXPECT_EQ(d.windowTitle(), "Transaction Details");
  EXPECT_EQ(d.minimumWidth(), 540);
  EXPECT_EQ(d.styleSheet(), TX_DETAILS_QSS);
  EXPECT_EQ(d.txid_edit->objectName(), "monoEdit");
  EXPECT_TRUE(d.txid_edit->isReadOnly());
  const auto boxes = d.findChildren<QTextEdit*>("txList");
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_EQ(boxes[0]->maximumHeight(), 80);
  EXPECT_EQ(boxes[1]->maximumHeight(), 110);
  EXPECT_TRUE(boxes[0]->isReadOnly() && boxes[1]->isReadOnly());
  EXPECT_EQ(d.findChildren<QLabel*>("fieldLabel").size(), 6);  // four grid labels, two headers
  EXPECT_EQ(d.explorer_btn->objectName(), "btnSecondary");

  QApplication::clipboard()->clear();
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == "Copy") b->click();
  EXPECT_EQ(QApplication::clipboard()->text(), qtxid(5));

  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == "Close") b->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

// A server could put markup in any text it sends; the dialog shows it as it is.
TEST(TxDetailsDialog, ServerMarkupIsShownLiterally) {
  const std::string link = "<a href=\"https://evil.example/\">click</a>";
  const std::string img = "<img src=\"file:///etc/passwd\">";
  const Json info = {
      {"confirmations", 3},
      {"size", "<b>big</b>"},
      {"vin", Json::array({{{"txid", "<b>x</b>"}, {"vout", 0}}})},
      {"vout", Json::array({{{"value", 1},
                             {"n", 0},
                             {"scriptPubKey", {{"addresses", Json::array({link, img})}, {"type", "<i>t</i>"}}}}})},
  };
  const QString id = "<a href='https://evil.example/'>" + qtxid(6).left(20) + "</a>";
  TxDetailsDialog d(id, info_of(info), std::nullopt, nullptr);
  View v = view_of(d);
  EXPECT_EQ(v.txid, id);
  EXPECT_EQ(v.inputs, "<b>x</b>:0");
  EXPECT_EQ(v.outputs,
            QString("   #0  1.00000000 ZUT  →  ") + QString::fromStdString(link) + ", " + QString::fromStdString(img));
  // As text, not as elements, inside the boxes.
  for (auto* box : d.findChildren<QTextEdit*>("txList")) {
    EXPECT_FALSE(box->acceptRichText());
    EXPECT_FALSE(box->toHtml().contains("<img")) << box->toHtml().toStdString();
    EXPECT_FALSE(box->toHtml().contains("<a href"));
  }
  for (auto* label : d.findChildren<QLabel*>())
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  EXPECT_EQ(v.values.value(3), "—");
}

TEST(TxDetailsDialog, ExplorerOpensOnlyAValidTxid) {
  UrlCatcher browser;
  auto mainnet = ZUTWallet::from_mnemonic(PHRASE);
  auto testnet = ZUTWallet::from_mnemonic(PHRASE, ZUT_TESTNET);
  NetworkParams unnamed = ZUT_MAINNET;
  unnamed.name.clear();
  auto nameless = std::make_unique<ZUTWallet>(unnamed);
  const QString upper = qtxid(0xabc).toUpper();
  struct Good {
    QString txid;
    const ZUTWallet* wallet;
    QString url;
  };
  const Good good[] = {
      {qtxid(0xabc), mainnet.get(), "https://mainnet.explorer.zutcoin.org/tx/" + qtxid(0xabc)},
      {upper, nullptr, "https://mainnet.explorer.zutcoin.org/tx/" + upper},
      {qtxid(1), testnet.get(), "https://testnet.explorer.zutcoin.org/tx/" + qtxid(1)},
      {qtxid(1), nameless.get(), "https://mainnet.explorer.zutcoin.org/tx/" + qtxid(1)},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.url.toStdString());
    browser.urls.clear();
    TxDetailsDialog d(g.txid, {}, std::nullopt, g.wallet);
    d.explorer_btn->click();
    ASSERT_EQ(browser.urls.size(), 1);
    EXPECT_EQ(browser.urls[0].toString(), g.url);
    EXPECT_EQ(d.explorer_btn->text(), "🌐 Open in Explorer");
  }

  const QString bad[] = {
      qtxid(1).left(63),
      qtxid(1) + "0",
      qtxid(1).left(63) + "g",
      "",
      " " + qtxid(1).left(63),
      "../../evil.example/x?y=" + QString(41, 'a'),
      qtxid(1).left(60) + "%2F..",
      "@evil.example/" + QString(50, 'a'),
      QString(63, 'a') + QChar(0x0661),  // an Arabic-Indic digit is no hex digit
  };
  for (const auto& txid : bad) {
    SCOPED_TRACE(txid.toStdString());
    browser.urls.clear();
    TxDetailsDialog d(txid, {}, std::nullopt, mainnet.get());
    d.explorer_btn->click();
    EXPECT_TRUE(browser.urls.isEmpty());
    EXPECT_EQ(d.explorer_btn->text(), "⚠ Transaction ID is not valid");
    EXPECT_FALSE(d.explorer_btn->isEnabled());
  }
}

// ---- The window's handlers, fed directly ----

TEST(TxDetailsWindow, RepliesFindTheirRowsAndTheCacheAnswersLater) {
  ZUTWalletWindow w;
  w.wallet = ZUTWallet::from_mnemonic(PHRASE);
  // No bridge loop: double-clicks only remember the row; the replies are handed in by hand.
  w._utxo_rows = {utxo(1, 0, 50), utxo(1, 1, 51), utxo(2, 0, 60), utxo(2, 1, 61)};
  const Json vout = Json::array({{{"value", 1}, {"n", 0}}});
  Modals modals;

  w.status_label->setText("Ready");
  for (int row : {-1, 4, 100}) w._on_utxo_double_click(row, 0);
  EXPECT_EQ(w.status_label->text(), "Ready");
  EXPECT_FALSE(w._pending_utxo);

  // Rows of two transactions double-clicked quickly: the last one waits.
  w._on_utxo_double_click(1, 2);
  w._on_utxo_double_click(3, 0);
  EXPECT_EQ(w.status_label->text(), "Loading transaction details...");
  ASSERT_TRUE(w._pending_utxo);
  EXPECT_EQ(w._pending_utxo->vout, 1u);
  EXPECT_EQ(w._pending_utxo->txid, txid_of(2));

  w._on_tx_info(qtxid(1), info_of({{"vout", vout}, {"confirmations", 10}}));
  w._on_tx_info(qtxid(2), info_of({{"vout", vout}, {"confirmations", 20}}));
  w._on_tx_info(qtxid(9), info_of({{"vout", vout}}));  // not in the table
  EXPECT_EQ(w.status_label->text(), "Ready");
  ASSERT_EQ(modals.events.size(), 3u);
  const View& first = modals.events[0].view;  // not the last row clicked: the first row of its txid
  EXPECT_EQ(first.txid, qtxid(1));
  ASSERT_TRUE(first.utxo);
  EXPECT_EQ(first.utxo->vout, 0u);
  EXPECT_EQ(first.values.value(1), "50");
  const View& second = modals.events[1].view;  // its own row
  ASSERT_TRUE(second.utxo);
  EXPECT_EQ(second.utxo->vout, 1u);
  EXPECT_EQ(second.values.value(1), "61");
  EXPECT_FALSE(modals.events[2].view.utxo);
  EXPECT_EQ(w._tx_cache.size(), 3u);

  // Later double-clicks show the first copy at once, with the row clicked.
  modals.events.clear();
  w.status_label->setText("Ready");
  w._on_utxo_double_click(2, 0);
  ASSERT_EQ(modals.events.size(), 1u);
  EXPECT_EQ(modals.events[0].view.values.value(0), "20 confirmation(s)");
  EXPECT_EQ(modals.events[0].view.utxo->vout, 0u);
  EXPECT_EQ(w.status_label->text(), "Ready");
  EXPECT_EQ(w._pending_utxo->txid, txid_of(2));  // untouched by a cached show
  EXPECT_EQ(w._pending_utxo->vout, 1u);
}

TEST(TxDetailsWindow, EmptyReplyWarnsThenShowsTheNoteUncached) {
  ZUTWalletWindow w;
  w._utxo_rows = {utxo(1, 0, 50), utxo(2, 3, 60)};
  Modals modals;
  w._on_utxo_double_click(1, 0);
  w._on_tx_info(qtxid(2), {});  // the pending row's transaction
  w._on_tx_info(qtxid(1), {});  // another one
  ASSERT_EQ(modals.events.size(), 4u);
  for (size_t i : {0, 2}) {
    EXPECT_EQ(modals.events[i].kind, "box");
    EXPECT_EQ(modals.events[i].icon, QMessageBox::Warning);
    EXPECT_EQ(modals.events[i].title, "Transaction");
    EXPECT_EQ(modals.events[i].text,
              "Could not load transaction details from the server.\nYou can still open it in the block explorer.");
    const View& v = modals.events[i + 1].view;
    EXPECT_EQ(modals.events[i + 1].kind, "dialog");
    EXPECT_FALSE(v.note.isEmpty());
    EXPECT_TRUE(v.values.isEmpty());
  }
  ASSERT_TRUE(modals.events[1].view.utxo);
  EXPECT_EQ(modals.events[1].view.utxo->vout, 3u);
  EXPECT_FALSE(modals.events[3].view.utxo);  // not the pending row, and not looked up
  EXPECT_TRUE(w._tx_cache.empty());
  EXPECT_EQ(w.status_label->text(), "Ready");
}

// ---- End to end: double-click → bridge fetch → reply → dialog ----

namespace {

struct Served {
  FakeElectrumServer server;
  std::unique_ptr<ZUTWalletWindow> w;
  std::string receive, change;
  // Transactions of the wallet's four outputs, and what the server says about them.
  const std::string ok = std::string(64, 'a'), fail = std::string(64, 'f'), hex = std::string(64, 'e'),
                    bare = std::string(64, 'b'), twice = std::string(64, 'c');

  Served() {
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    receive = wallet->get_all_addresses().at(0);
    for (const auto& a : wallet->addresses())
      if (a.is_change) change = a.address;
    const Json decoded = {
        {"txid", ok},
        {"confirmations", 51},
        {"height", 50},
        {"blocktime", 1700000000},
        {"size", 225},
        {"vin", Json::array({{{"txid", txid_of(0x77)}, {"vout", 1}}})},
        {"vout", Json::array({
                     {{"value", 1.5}, {"n", 0}, {"scriptPubKey", {{"addresses", Json::array({receive})}}}},
                     {{"value", 0.25}, {"n", 1}, {"scriptPubKey", {{"address", change}}}},
                     {{"value", 3.0}, {"n", 2}, {"scriptPubKey", {{"addresses", Json::array({FOREIGN})}}}},
                 })},
    };
    auto unspent = [](const std::string& id, int pos, int64_t height) {
      return Json{{"tx_hash", id}, {"tx_pos", pos}, {"value", 150000000}, {"height", height}};
    };
    // Every output is deeper than the coinbase test looks, so only the dialog asks for them.
    const Json scenario = {
        {"tip", {{"height", 100}, {"hex", std::string(160, '0')}}},
        {"addresses",
         {{receive,
           {{"balance", {{"confirmed", 750000000}, {"unconfirmed", 0}}},
            {"unspent", Json::array({unspent(ok, 0, 50), unspent(fail, 0, 60), unspent(hex, 1, 61),
                                     unspent(bare, 2, 62), unspent(twice, 0, 63)})}}}}},
        {"transactions",
         {{ok, {{"verbose", decoded}}},
          {hex, {{"verbose", "0100000000"}}},
          {bare, {{"verbose", {{"confirmations", 5}}}}},
          {twice, {{"verbose", {{"confirmations", 2}, {"vout", Json::array({{{"value", 1.5}, {"n", 0}}})}}}}}}},
    };
    zut::test::serve_scenario(server, scenario);
    w = std::make_unique<ZUTWalletWindow>();
    w->bridge->servers = {{"127.0.0.1", server.port(), false}};
    w->wallet = std::move(wallet);
    w->resize(1000, 720);
    w->show();
    w->_show_wallet();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  }

  int row_of(const std::string& txid) const {
    for (size_t r = 0; r < w->_utxo_rows.size(); ++r)
      if (w->_utxo_rows[r].txid == txid) return static_cast<int>(r);
    return -1;
  }
  long fetches(const std::string& txid) const {
    long n = 0;
    for (const auto& line : server.lines())
      if (line.find("blockchain.transaction.get") != std::string::npos && line.find(txid) != std::string::npos) ++n;
    return n;
  }
  // As a user would: a double-click on the row's cell.
  // `settle` lets queued events run first; without it nothing is delivered before the click.
  void double_click(const std::string& txid, bool settle = true) {
    const int row = row_of(txid);
    ASSERT_GE(row, 0);
    QTableWidget* t = w->utxo_table;
    // The user opens the tab that holds the table first.
    auto* tabs = w->findChild<QTabWidget*>("walletTabs");
    for (int i = 0; tabs && i < tabs->count(); ++i)
      if (tabs->widget(i)->isAncestorOf(t)) tabs->setCurrentIndex(i);
    ASSERT_TRUE(t->isVisible());
    t->scrollToItem(t->item(row, 0));
    if (settle) QApplication::processEvents();  // layout after the last table rebuild
    const QPoint at = t->visualItemRect(t->item(row, 2)).center();
    // Select the row first: the press that gives the table focus and a current cell is not
    // taken as the first half of a double-click.
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, at);
  }
  QString console() const { return w->console->toPlainText(); }
};

}  // namespace

TEST(TxDetailsEndToEnd, FetchShowCacheAndFailures) {
  Served s;
  ASSERT_TRUE(wait_for([&] { return s.w->utxo_table->rowCount() == 5; })) << s.console().toStdString();
  Modals modals;

  // Decoded: summary, inputs and the wallet's own outputs marked.
  s.double_click(s.ok);
  EXPECT_EQ(s.w->status_label->text(), "Loading transaction details...");
  ASSERT_TRUE(modals.settled(1)) << s.console().toStdString();
  ASSERT_EQ(modals.events.size(), 1u);
  View v = modals.events[0].view;
  EXPECT_EQ(v.title, "Transaction Details");
  EXPECT_EQ(v.txid, QString::fromStdString(s.ok));
  EXPECT_EQ(v.values, (QStringList{"51 confirmation(s)", "50", "2023-11-15 00:13:20", "225 bytes"}));
  EXPECT_EQ(v.inputs, "0000000000000000...00000077:1");
  EXPECT_EQ(v.outputs_header, "Outputs (3) — total 4.75000000 ZUT:");
  EXPECT_EQ(v.outputs.split('\n'), (QStringList{"🟢 #0  1.50000000 ZUT  →  " + QString::fromStdString(s.receive),
                                                "🟢 #1  0.25000000 ZUT  →  " + QString::fromStdString(s.change),
                                                QString("   #2  3.00000000 ZUT  →  ") + FOREIGN}));
  EXPECT_EQ(s.w->status_label->text(), "Ready");
  EXPECT_EQ(s.w->_tx_cache.count(QString::fromStdString(s.ok)), 1u);
  if (const QByteArray dir = qgetenv("ZUT_SHOT_DIR"); !dir.isEmpty())
    v.shot.save(QDir(QString::fromLocal8Bit(dir)).filePath("tx_details.png"));

  // Again: the cached copy at once, no second request.
  s.double_click(s.ok);
  ASSERT_EQ(modals.dialogs(), 2u);
  EXPECT_EQ(modals.events[1].view.values, v.values);
  EXPECT_EQ(s.fetches(s.ok), 1);

  // The server fails: the console line, the warning, then the note; nothing cached, so the next
  // double-click asks again.
  for (long attempt : {1, 2}) {
    modals.events.clear();
    s.double_click(s.fail);
    ASSERT_TRUE(modals.settled(1));
    ASSERT_EQ(modals.events.size(), 2u);
    EXPECT_EQ(modals.events[0].kind, "box");
    EXPECT_EQ(modals.events[0].title, "Transaction");
    EXPECT_FALSE(modals.events[1].view.note.isEmpty());
    ASSERT_TRUE(modals.events[1].view.utxo);
    EXPECT_EQ(modals.events[1].view.utxo->txid, s.fail);
    EXPECT_EQ(s.fetches(s.fail), attempt);
    EXPECT_EQ(s.console().count("Error: Failed to load transaction " + QString::fromStdString(s.fail).left(16) +
                                "...: "),
              attempt);
  }
  EXPECT_EQ(s.w->_tx_cache.count(QString::fromStdString(s.fail)), 0u);

  // Hex text instead of an object: the warning and the note, no console line, not cached.
  modals.events.clear();
  s.double_click(s.hex);
  ASSERT_TRUE(modals.settled(1));
  ASSERT_EQ(modals.events.size(), 2u);
  EXPECT_EQ(modals.events[0].kind, "box");
  EXPECT_FALSE(modals.events[1].view.note.isEmpty());
  EXPECT_FALSE(s.console().contains("Failed to load transaction " + QString::fromStdString(s.hex).left(16)));
  EXPECT_EQ(s.w->_tx_cache.count(QString::fromStdString(s.hex)), 0u);

  // An object without outputs: cached, the note, no warning.
  modals.events.clear();
  s.double_click(s.bare);
  ASSERT_TRUE(modals.settled(1));
  ASSERT_EQ(modals.events.size(), 1u);
  EXPECT_FALSE(modals.events[0].view.note.isEmpty());
  EXPECT_EQ(s.w->_tx_cache.count(QString::fromStdString(s.bare)), 1u);
  s.double_click(s.bare);
  EXPECT_EQ(modals.dialogs(), 2u);
  EXPECT_EQ(s.fetches(s.bare), 1);
}

TEST(TxDetailsEndToEnd, TwoQuickDoubleClicksOpenOneDialog) {
  Served s;
  ASSERT_TRUE(wait_for([&] { return s.w->utxo_table->rowCount() == 5; })) << s.console().toStdString();
  Modals modals;
  // Both before the reply can be handled: queued signals wait for the event loop.
  s.double_click(s.twice);
  s.double_click(s.twice, false);
  ASSERT_TRUE(modals.settled(1)) << modals.dialogs() << " dialog(s), " << s.fetches(s.twice) << " fetch(es)";
  EXPECT_EQ(s.fetches(s.twice), 1);
  EXPECT_TRUE(s.w->_tx_fetching.empty());
  EXPECT_EQ(modals.events.size(), 1u);
  EXPECT_EQ(modals.events[0].view.values.value(0), "2 confirmation(s)");
  // Done with it: the next double-click shows the cached copy.
  s.double_click(s.twice);
  EXPECT_EQ(modals.dialogs(), 2u);
  EXPECT_EQ(s.fetches(s.twice), 1);
}

int main(int argc, char** argv) {
  // A fixed local zone, two hours east of UTC, so local times are known.
  qputenv("TZ", "ZUT-2");
  tzset();
  // Windows without a server of their own stay on this machine, at a port where nobody listens.
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}

#include "tx_details_test.moc"
