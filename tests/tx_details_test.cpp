// The transaction details dialog and the window's road to it: double-click, fetch of the raw
// transaction through the bridge, its check against the txid, the reply handler and the per-txid
// cache; and the core reading behind it. Offscreen; the end-to-end cases run against the fake
// Electrum server. URLs go to a handler of this test, never to a browser.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "core/transaction.h"
#include "core/wallet.h"
#include "core/wallet/tx_view.h"
#include "gui/pages/history_tab.h"
#include "gui/theme.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

using namespace zut;
using zut::test::FakeElectrumServer;
using zut::test::FakeReply;
using zut::test::funding_tx;

// Readable failures: QString in gtest's messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Stands in for the system browser.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // Qt calls the slot by its name, "open", so the slot must keep that name and stay in the slots
  // section. openUrl() invokes it directly, so `urls` is filled by the time the click that asked
  // for the page returns.
  UrlCatcher() {
    QDesktopServices::setUrlHandler("https", this, "open");
    QDesktopServices::setUrlHandler("http", this, "open");
  }
  // URL handlers belong to the whole process, so both schemes are handed back here; a later test
  // would otherwise still be routed to this object.
  ~UrlCatcher() override {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
  }
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls << url; }
};

namespace {

using zut::test::PHRASE;
using zut::test::txid_of;
// An address outside the wallet made from PHRASE: outputs paying it must be listed without the
// green mark.
const char* const FOREIGN = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";
const QString NOTE =
    "Detailed breakdown is not available from the connected server.\n"
    "Open this transaction in the block explorer for full details.";
const QString WARNING =
    "Could not load transaction details from the server.\nYou can still open it in the block explorer.";
// Status colours of the summary grid: green once a block height is known, orange while the
// transaction is pending. A missing time does not change the colour.
const char* const GREEN = "#68d391";
const char* const ORANGE = "#f6ad55";

QString qtxid(int n) { return QString::fromStdString(txid_of(n)); }

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Bytes counting up from `first`. The sum is cut to eight bits, so a long run wraps: bytes_of(7,
// n) goes 7, 8, ... 255, 0, 1 and so on.
Bytes bytes_of(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A transaction spending `inputs` and paying `outputs`, read back as the bridge reads it.
std::shared_ptr<const TxView> view_of_tx(const Transaction& tx, const NetworkParams& net = ZUT_MAINNET) {
  // The txid is computed from the same transaction as the hex, so the reader's check of one
  // against the other passes and the tests can look at the rest.
  return std::make_shared<const TxView>(read_tx_view(tx.txid(), tx.hex(), net));
}

// Builds an unsigned transaction with outputs in the order given, since tests refer to them by
// index. The default input spends output 1 of a made-up transaction, which keeps the input list
// from being empty when a test does not care about it.
Transaction paying(std::vector<TxOutput> outputs, std::vector<TxInput> inputs = {TxInput(txid_of(0x77), 1)}) {
  Transaction tx;
  for (auto& in : inputs) tx.add_input(std::move(in));
  for (auto& out : outputs) tx.add_output(std::move(out));
  return tx;
}

// 80 bytes of header with the given time.
std::string header_with_time(uint32_t t) {
  // The time sits in bytes 68 to 71, after the 4-byte version and two 32-byte hashes, lowest byte
  // first: 1700000000 is 0x6553f100 and is stored as 00 f1 53 65.
  Bytes h(80, 0);
  for (int i = 0; i < 4; ++i) h[68 + i] = static_cast<uint8_t>(t >> (8 * i));
  return to_hex(h);
}

using zut::test::wait_for;

// What a details dialog showed.
struct View {
  QString title;
  QString txid;
  // The wallet's output the dialog was opened with; absent when the window found none to go with
  // the transaction.
  std::optional<UTXO> utxo;
  QStringList labels, values;  // the summary grid; empty without details
  QString status_style;
  QString inputs_header, inputs, outputs_header, outputs;
  QString note;  // empty with details
  // Filled by Modals alone; view_of() leaves it null.
  QPixmap shot;
};

// Copies everything out as plain values, so a test can still compare them after the dialog is
// gone. Parts the dialog does not have stay empty, which is how the form without a transaction is
// recognised.
View view_of(TxDetailsDialog& d) {
  View v;
  v.title = d.windowTitle();
  v.txid = d.txid_edit->text();
  v.utxo = d.utxo;
  if (auto* grid = d.findChild<QGridLayout*>()) {
    // Relies on the grid having a label in both columns of every row; an empty cell would be a
    // null item here.
    for (int r = 0; r < grid->rowCount(); ++r) {
      v.labels << static_cast<QLabel*>(grid->itemAtPosition(r, 0)->widget())->text();
      v.values << static_cast<QLabel*>(grid->itemAtPosition(r, 1)->widget())->text();
    }
    // Row 0 is the status row, the one whose value is coloured.
    v.status_style = grid->itemAtPosition(0, 1)->widget()->styleSheet();
  }
  const auto boxes = d.findChildren<QTextEdit*>("txList");
  // The header is looked up under the box's own parent, so each box has to share a container with
  // its header. If both boxes sat directly in the dialog, the search could return some other
  // "fieldLabel", such as one from the grid.
  auto header = [](QTextEdit* box) { return box->parentWidget()->findChild<QLabel*>("fieldLabel")->text(); };
  // Inputs come first and outputs second, in the order the dialog creates them. With any other
  // number of boxes the four strings stay empty.
  if (boxes.size() == 2) {
    v.inputs_header = header(boxes[0]);
    v.inputs = boxes[0]->toPlainText();
    v.outputs_header = header(boxes[1]);
    v.outputs = boxes[1]->toPlainText();
  }
  if (auto* note = d.findChild<QLabel*>("noteLabel")) v.note = note->text();
  return v;
}

// The complete style sheet is compared, so a change of weight or background fails the tests just
// as a change of colour does.
QString style_of(const char* colour) {
  return QString("color: %1; font-weight: bold; background: transparent;").arg(colour);
}

// Answers the modals the window opens: message boxes are recorded and closed with OK, details
// dialogs are recorded (and grabbed) and closed. Events keep their order.
class Modals {
 public:
  // A modal's exec() blocks the code that opened it but runs an event loop of its own, in which
  // this timer keeps firing. Create a Modals before the action that opens a dialog, or nothing
  // will close it. The timer is a member, so the connection that captures `this` ends with the
  // object.
  Modals() {
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  struct Event {
    QString kind;  // "box" or "dialog"
    QString title, text;
    // Keeps this default for details dialogs; message boxes put their real icon here.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Filled for "dialog" events; a "box" event carries an empty one.
    View view;
  };
  std::vector<Event> events;
  size_t dialogs() const {
    return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "dialog"; });
  }
  // Waits until n dialogs have been shown and closed.
  bool settled(size_t n) {
    // The count must be exactly n, so one dialog too many makes the wait fail as well. An event is
    // recorded before its dialog closes, hence the second condition: without it a test could go on
    // while the window is still inside exec().
    return wait_for([&] { return dialogs() == n && !QApplication::activeModalWidget(); });
  }

 private:
  // Handles a modal widget once: records what it shows, then schedules its closing. Invisible
  // modals are left for a later tick, so that contents are read after the widget is on screen.
  void _poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    // The same modal can still be active at the next tick, before its closing has run, and must
    // not be recorded twice. QPointer turns null when its widget is destroyed, so a new dialog
    // allocated at the same address is not taken for an old one.
    for (const auto& h : _handled)
      if (h == w) return;
    _handled.emplace_back(w);
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      events.push_back({"box", box->windowTitle(), box->text(), box->icon(), {}});
      // The click is deferred so that it runs after this function has returned. With the box as
      // context object, the call is dropped if the box is destroyed first.
      QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
    } else if (auto* d = qobject_cast<TxDetailsDialog*>(w)) {
      Event e{"dialog", d->windowTitle(), {}, QMessageBox::NoIcon, view_of(*d)};
      // The picture has to be taken now, while the dialog is open; a test can save it later from
      // the recorded event.
      e.view.shot = d->grab();
      events.push_back(e);
      QTimer::singleShot(0, d, &QDialog::accept);
    } else {
      // A modal that no test expects counts as a failure, but is still dismissed where possible:
      // otherwise its exec() would not return and the run would hang instead of reporting.
      ADD_FAILURE() << "unexpected modal: " << w->windowTitle().toStdString();
      if (auto* other = qobject_cast<QDialog*>(w)) QTimer::singleShot(0, other, &QDialog::reject);
    }
  }
  QTimer _timer;
  std::vector<QPointer<QWidget>> _handled;
};

// One coin of value COIN. The output index is set separately so that several coins can share
// transaction n, which the tests on finding the right row depend on.
UTXO utxo(int n, uint32_t vout, int64_t height) {
  UTXO u = zut::test::coin(n, COIN, height);
  u.vout = vout;
  return u;
}

// The coins' list as a synchronisation leaves it: on the wallet's first address, in this order.
void plant_coins(ZUTWalletWindow& w, const std::vector<UTXO>& coins) {
  ZUTWallet& wallet = *w.wallet();
  // The balance is the sum of the planted coins, so the wallet's balance and its list agree.
  int64_t sum = 0;
  for (const UTXO& c : coins) sum += c.value;
  const std::string sh = wallet.get_address_info(wallet.get_all_addresses().at(0))->scripthash;
  wallet._replace_address_state(sh, Balance{sum, 0}, coins, std::nullopt);
  // The state was written behind the window's back, so the table has to be rebuilt before its rows
  // can be clicked.
  w._refresh_ui();
}

// A view by hand, for the window's handlers: they never look inside beyond showing it.
std::shared_ptr<const TxView> hand_view(int n, int64_t value) {
  // No bytes stand behind this view, so it could not pass through read_tx_view(); it is handed to
  // the reply handler directly. The lone output has a script without an address, and total_out is
  // set by hand to match it.
  auto v = std::make_shared<TxView>();
  v->txid = txid_of(n);
  v->inputs = {{txid_of(0x77), 1}};
  v->outputs = {{value, Bytes{0x6a}, std::nullopt}};
  v->total_out = value;
  v->size = 100;
  return v;
}

}  // namespace

// ---- The core reading ----

TEST(TxView, ReadsOutputsInputsAndSizesFromTheBytes) {
  const Bytes key = privkey_to_pubkey(bytes_of(1, 32));
  const Bytes pq_key = bytes_of(7, MLDSA44_PUBKEY_SIZE);
  // The usual pay-to-script-hash form: a9, a push of 20 bytes, the hash, 87. It is written out by
  // hand, so the reader is tested against bytes that address_to_script() did not make.
  Bytes p2sh = {0xa9, 0x14};
  const Bytes h = hash160(key);
  p2sh.insert(p2sh.end(), h.begin(), h.end());
  p2sh.push_back(0x87);
  // Witness version 0 with a 32-byte program. The reader gives no address for it, unlike the
  // 20-byte program of the p2wpkh output, so it must come back as nullopt.
  Bytes p2wsh = {0x00, 0x20};
  const Bytes h32 = sha256(key);
  p2wsh.insert(p2wsh.end(), h32.begin(), h32.end());

  // Address prefixes differ between the networks, so reading with the wrong parameters would show
  // up as a wrong address.
  for (const NetworkParams* net : {&ZUT_MAINNET, &ZUT_TESTNET}) {
    SCOPED_TRACE(net->name);
    const std::string p2pkh = pubkey_to_p2pkh_address(key, *net), p2wpkh = pubkey_to_p2wpkh_address(key, *net),
                      p2pq = pubkey_to_pq_address(pq_key, *net);
    // The values add up to exactly the limit: 1 + (MAX_MONEY - 4 COIN) + COIN + (3 COIN - 1) =
    // MAX_MONEY. This shows that the limit itself is still accepted; one unit more is refused in
    // the next test.
    Transaction tx = paying({TxOutput(1, address_to_script(p2pkh, *net)),
                             TxOutput(MAX_MONEY - 4 * COIN, address_to_script(p2wpkh, *net)), TxOutput(COIN, p2sh),
                             TxOutput(3 * COIN - 1, address_to_script(p2pq, *net)),
                             TxOutput(0, Bytes{0x6a, 0x01, 0x00}), TxOutput(0, p2wsh)},
                            {TxInput(txid_of(0xabc), 3), TxInput(txid_of(0xdef), 0)});
    // Both the txid and the hex go in as upper case. They must be accepted, and the view must come
    // back with the txid in lower case, the form the records use as a key.
    const TxView v = read_tx_view(upper(tx.txid()), upper(tx.hex()), *net);
    EXPECT_EQ(v.txid, tx.txid());
    EXPECT_FALSE(v.coinbase);
    ASSERT_EQ(v.inputs.size(), 2u);
    EXPECT_EQ(v.inputs[0].txid, txid_of(0xabc));
    EXPECT_EQ(v.inputs[0].vout, 3u);
    EXPECT_EQ(v.inputs[1].txid, txid_of(0xdef));
    ASSERT_EQ(v.outputs.size(), 6u);
    // Expected addresses in output order. The p2sh one is built from the hash and the network's
    // prefix; the last two outputs, a data output and the 32-byte witness program, have none.
    const std::optional<std::string> addresses[] = {p2pkh, p2wpkh,       base58check_encode(net->p2sh_prefix, h),
                                                    p2pq,  std::nullopt, std::nullopt};
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(v.outputs[i].value, tx.outputs[i].value);
      EXPECT_EQ(v.outputs[i].script, tx.outputs[i].script);
      EXPECT_EQ(v.outputs[i].address, addresses[i]);
      // Every address read back pays the very script it came from.
      if (v.outputs[i].address) {
        EXPECT_EQ(address_to_script(*v.outputs[i].address, *net), tx.outputs[i].script);
      }
    }
    EXPECT_EQ(v.total_out, MAX_MONEY);
    EXPECT_EQ(v.size, tx.hex().size() / 2);
    // Without witness data the virtual size equals the byte size.
    EXPECT_EQ(v.vsize, v.size);
  }

  // Witness bytes count a quarter; the size is all the bytes.
  Transaction segwit = paying({TxOutput(COIN, Bytes{0x6a})});
  // paying() has already added one input, and this fills the witness that belongs to it. The txid
  // does not cover witness data, so it still matches the hex that includes it.
  segwit.witnesses[0] = {bytes_of(0, 71), bytes_of(2, 33)};
  const TxView w = read_tx_view(segwit.txid(), segwit.hex(), ZUT_MAINNET);
  const size_t base = segwit.serialize(false).size(), total = segwit.serialize().size();
  EXPECT_EQ(w.size, total);
  // The base counts four times and witness bytes once, divided by four and rounded up by the + 3.
  // With a base of 61 and a total of 170 bytes this would be (183 + 170 + 3) / 4 = 89, from 88.25.
  EXPECT_EQ(w.vsize, (base * 3 + total + 3) / 4);
  EXPECT_LT(w.vsize, w.size);

  // The null outpoint alone is a coinbase; among other inputs it is just an input.
  const TxInput null_in(std::string(64, '0'), 0xffffffff, Bytes{0x03, 0x01, 0x02, 0x03});
  const TxView coinbase = read_tx_view(paying({TxOutput(50 * COIN, Bytes{0x6a})}, {null_in}).txid(),
                                       paying({TxOutput(50 * COIN, Bytes{0x6a})}, {null_in}).hex(), ZUT_MAINNET);
  EXPECT_TRUE(coinbase.coinbase);
  const Transaction mixed = paying({TxOutput(COIN, Bytes{0x6a})}, {null_in, TxInput(txid_of(1), 0)});
  EXPECT_FALSE(read_tx_view(mixed.txid(), mixed.hex(), ZUT_MAINNET).coinbase);
}

// Each case breaks one thing, and the exact reason is compared because it ends up in the console
// for the user. The truncated and trailing cases keep the good txid yet expect a "Malformed" text:
// parsing is reported ahead of the comparison of ids.
TEST(TxView, RefusesBytesThatDoNotCheck) {
  const Transaction tx = paying({TxOutput(COIN, Bytes{0x6a})});
  const std::string id = tx.txid(), hex = tx.hex();
  // These three go in with their own txid, so the id matches and the values are all that is left
  // to refuse.
  const Transaction over = paying({TxOutput(MAX_MONEY + 1, Bytes{0x6a})});
  // On the wire a value is 64 bits, and -1 is all ones; the reader must see it as out of range,
  // not as a huge amount.
  const Transaction negative = paying({TxOutput(-1, Bytes{0x6a})});
  // Each output is within range on its own; together they exceed the limit by one unit, so the sum
  // needs its own check.
  const Transaction too_much = paying({TxOutput(MAX_MONEY, Bytes{0x6a}), TxOutput(1, Bytes{0x6a})});
  struct Case {
    const char* name;
    std::string txid, hex;
    const char* reason;
  };
  // The "not hex" case replaces two digits with two letters to keep the length even; otherwise the
  // odd-length check would answer instead. "truncated" drops two digits, one whole byte, for the
  // same reason.
  const Case cases[] = {
      {"another transaction", id, funding_tx(FOREIGN, COIN).hex, "the server sent another transaction"},
      {"empty", id, "", "the server sent an empty transaction"},
      {"odd length", id, hex.substr(0, hex.size() - 1), "the transaction hex has an odd length"},
      {"not hex", id, "zz" + hex.substr(2), "the transaction is not hex text"},
      {"truncated", id, hex.substr(0, hex.size() - 2), "Malformed transaction: truncated"},
      {"trailing bytes", id, hex + "00", "Malformed transaction: 1 trailing bytes"},
      {"value above the supply", over.txid(), over.hex(), "the transaction has an output value out of range"},
      {"negative value", negative.txid(), negative.hex(), "the transaction has an output value out of range"},
      {"outputs above the supply", too_much.txid(), too_much.hex(),
       "the transaction pays out more than the supply limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_tx_view(c.txid, c.hex, ZUT_MAINNET);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run. Just InvalidValue is caught below: an exception of another kind fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(TxView, StatusComesFromTheWalletsRecords) {
  WalletHistory history;
  const std::string in_block = txid_of(1), above = txid_of(2), mempool = txid_of(3), unlisted = txid_of(4);
  // Heights 50 and 150 lie on either side of the tip of 100 used in most cases, and 0 means the
  // mempool. `unlisted` is left out on purpose, so that the fallback to the output's height is
  // reached.
  history._set_entries({{in_block, 50}, {above, 150}, {mempool, 0}}, {});
  history._add_block_time(50, 1700000000);
  // The block above the tip has a known time as well. The case "row above the tip" therefore
  // proves that the time is withheld because the transaction is pending, not because it is
  // missing.
  history._add_block_time(150, 1800000000);
  struct Case {
    const char* name;
    std::string txid;
    // A tip of 0 means no tip is known yet; everything is then pending, whatever heights are on
    // record.
    int64_t tip;
    // Height of the wallet's output in that transaction. It counts when the history has no row; a
    // row, even one in the mempool, takes precedence.
    std::optional<int64_t> utxo_height;
    std::optional<int64_t> height;  // absent: pending
    int64_t confirmations;
    std::optional<int64_t> time;
  };
  // Confirmations are tip - height + 1, so a transaction in the tip's own block has one: 100 - 50
  // + 1 = 51, 100 - 60 + 1 = 41 and 50 - 50 + 1 = 1. Heights of zero, below zero or above the tip
  // give no height and no confirmations.
  const Case cases[] = {
      {"history row", in_block, 100, std::nullopt, 50, 51, 1700000000},
      {"history row wins over the output", in_block, 100, 55, 50, 51, 1700000000},
      {"upper-case txid", upper(in_block), 100, std::nullopt, 50, 51, 1700000000},
      {"row at the tip", in_block, 50, std::nullopt, 50, 1, 1700000000},
      {"row above the tip", above, 100, 150, std::nullopt, 0, std::nullopt},
      {"row in the mempool, output in a block", mempool, 100, 60, std::nullopt, 0, std::nullopt},
      {"no tip", in_block, 0, 50, std::nullopt, 0, std::nullopt},
      {"no row: the output's height", unlisted, 100, 60, 60, 41, std::nullopt},
      {"no row: output above the tip", unlisted, 100, 101, std::nullopt, 0, std::nullopt},
      {"no row: unconfirmed output", unlisted, 100, 0, std::nullopt, 0, std::nullopt},
      {"no row: negative height", unlisted, 100, -1, std::nullopt, 0, std::nullopt},
      {"no row, no output", unlisted, 100, std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The txid is enough for the status, since the rows are found by it. With no inputs in the
    // view there is also nothing to compute a fee from, which the last expectation of the loop
    // checks.
    TxView v;
    v.txid = c.txid;
    const TxStatus s = tx_status(v, history, c.tip, c.utxo_height);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.confirmations, c.confirmations);
    EXPECT_EQ(s.time, c.time);
    EXPECT_FALSE(s.fee);
  }
}

TEST(TxView, FeeOnlyWhenEveryInputIsKnown) {
  WalletHistory history;
  const std::string two = txid_of(0x10), one = txid_of(0x11), max = txid_of(0x12);
  // Output values the fee is computed from: `two` pays 2 COIN at index 0, `one` pays 0 at index 0
  // and 1 COIN at index 1. Reading the wrong index of `one` would therefore change the result.
  history._add_tx(two, {{}, {{2 * COIN, Bytes{0x6a}}}, false});
  history._add_tx(one, {{}, {{0, Bytes{0x6a}}, {COIN, Bytes{0x6a}}}, false});
  // Spending this output twice gives two inputs that are each in range but whose sum is above the
  // supply.
  history._add_tx(max, {{}, {{MAX_MONEY, Bytes{0x6a}}}, false});
  using Ins = std::vector<TxView::Input>;
  struct Case {
    const char* name;
    Ins inputs;
    int64_t out;
    bool coinbase;
    // Absent means unknown, which is not the same as a fee of 0: the latter is shown to the user
    // as a real amount.
    std::optional<int64_t> fee;
  };
  // The fee is inputs minus outputs: 3 COIN - 2.9 COIN = 0.1 COIN. In "one unknown" the known
  // input alone would leave 1 COIN, a wrong figure that must not appear. The coinbase case has a
  // known input worth 2 COIN and is refused because of its flag.
  const Case cases[] = {
      {"both known", Ins{{two, 0}, {one, 1}}, 3 * COIN - COIN / 10, false, COIN / 10},
      {"nothing left over", Ins{{two, 0}, {one, 1}}, 3 * COIN, false, 0},
      {"known in upper case", Ins{{upper(two), 0}}, COIN, false, COIN},
      {"one unknown", Ins{{two, 0}, {txid_of(0x99), 0}}, COIN, false, std::nullopt},
      {"no such output", Ins{{one, 2}}, 0, false, std::nullopt},
      {"pays out more than it spends", Ins{{two, 0}}, 2 * COIN + 1, false, std::nullopt},
      {"inputs above the supply", Ins{{max, 0}, {max, 0}}, 0, false, std::nullopt},
      {"no inputs", Ins{}, 0, false, std::nullopt},
      {"coinbase", Ins{{two, 0}}, COIN, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxView v;
    // This txid is not in the history, so a fee can come from nothing but the spent transactions
    // recorded above.
    v.txid = txid_of(0x20);
    v.inputs = c.inputs;
    v.total_out = c.out;
    v.coinbase = c.coinbase;
    EXPECT_EQ(tx_status(v, history, 100).fee, c.fee);
  }
}

// ---- The dialog ----

TEST(TxDetailsDialog, SummaryGrid) {
  // One transaction serves all cases; what varies is the status handed to the dialog, which
  // displays it without checking it against anything.
  const auto v = view_of_tx(paying({TxOutput(COIN, Bytes{0x6a})}));
  const QString size = QString("%1 bytes").arg(v->size);
  struct Case {
    const char* name;
    TxStatus status;
    QStringList labels, values;
    const char* colour;
  };
  // The rows that are there for every transaction. "Fee:" is appended in the cases where a fee is
  // known, and a fee of 0 counts as known.
  const QStringList four = {"Status:", "Block height:", "Time:", "Size:"};
  // Local time is UTC+2 here (see main): 1700000000 is 2023-11-15 00:13:20 there.
  const Case cases[] = {
      {"confirmed",
       {990, 2500, 1700000000, std::nullopt},
       four,
       {"2,500 confirmation(s)", "990", "2023-11-15 00:13:20", size},
       GREEN},
      {"pending", {}, four, {"Unconfirmed (in mempool)", "—", "Pending", size}, ORANGE},
      {"in a block without its time",
       {1234567, 1, std::nullopt, std::nullopt},
       four,
       {"1 confirmation(s)", "1,234,567", "Pending", size},
       GREEN},
      {"fee",
       {50, 51, 1700000000, 5'000'001},
       four + QStringList{"Fee:"},
       {"51 confirmation(s)", "50", "2023-11-15 00:13:20", size, "0.05000001 ZUT"},
       GREEN},
      {"no fee paid",
       {std::nullopt, 0, std::nullopt, 0},
       four + QStringList{"Fee:"},
       {"Unconfirmed (in mempool)", "—", "Pending", size, "0.00000000 ZUT"},
       ORANGE},
      {"time beyond year 9999",
       {5, 1, 400000000000LL, std::nullopt},
       four,
       {"1 confirmation(s)", "5", "Pending", size},
       GREEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dialog is neither shown nor run: its widgets are filled by the constructor, so they can
    // be read at once.
    TxDetailsDialog d(QString::fromStdString(v->txid), {v, c.status}, std::nullopt, nullptr);
    View shown = view_of(d);
    EXPECT_EQ(shown.labels, c.labels);
    EXPECT_EQ(shown.values, c.values);
    EXPECT_EQ(shown.status_style, style_of(c.colour));
    // Details and the note exclude each other.
    EXPECT_TRUE(shown.note.isEmpty());
  }
}

TEST(TxDetailsDialog, InputsBox) {
  // Mostly zeros with a distinct end, so the shortened form, the first 16 characters, "..." and
  // the last 8, can be seen to keep both ends: 0000000000000000...00abcdef.
  const std::string long_id = txid_of(0xabcdef);
  const TxInput null_in(std::string(64, '0'), 0xffffffff, Bytes{0x03});
  struct Case {
    const char* name;
    std::vector<TxInput> inputs;
    const char* header;
    QString text;
  };
  // The index 0xffffffff with an ordinary txid is not a coinbase and must print as the unsigned
  // 4294967295. A box with nothing to list shows a dash rather than staying blank.
  const Case cases[] = {
      {"coinbase", {null_in}, "Inputs (1):", "⛏  Coinbase — newly generated coins (block reward)"},
      {"spent outputs",
       {TxInput(long_id, 3), TxInput(std::string(64, 'e'), 0), TxInput(txid_of(5), 0xffffffff)},
       "Inputs (3):",
       "0000000000000000...00abcdef:3\neeeeeeeeeeeeeeee...eeeeeeee:0\n0000000000000000...00000005:4294967295"},
      {"no inputs (witness form)", {}, "Inputs (0):", "—"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without inputs a transaction reads back only from the witness form.
    const Transaction tx = paying({TxOutput(COIN, Bytes{0x6a})}, c.inputs);
    // In the plain form the input count directly follows the version; a count of zero would be
    // taken for the marker of the witness form. Serialising with that form forced makes all three
    // cases readable.
    const auto v = std::make_shared<const TxView>(read_tx_view(tx.txid(), to_hex(tx.serialize(true)), ZUT_MAINNET));
    TxDetailsDialog d(QString::fromStdString(v->txid), {v, {}}, std::nullopt, nullptr);
    View shown = view_of(d);
    EXPECT_EQ(shown.inputs_header, c.header);
    EXPECT_EQ(shown.inputs, c.text);
  }
}

TEST(TxDetailsDialog, OutputsBoxExactValuesAndTheWalletsMarks) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string receive = wallet->get_all_addresses().at(0);
  std::string change;
  // The loop keeps the last change address it meets; any would do, as long as it differs from the
  // receiving address.
  for (const auto& a : wallet->addresses())
    if (a.is_change) change = a.address;
  ASSERT_FALSE(change.empty());
  // Made after the wallet, so that an address added later is recognised as the wallet's own too.
  const std::string segwit = wallet->new_address(AddressKind::p2wpkh);
  // Values a double would not carry exactly, and the largest there is.
  const auto v = view_of_tx(paying({
      TxOutput::to_address(10'000'001, receive),
      TxOutput::to_address(20'000'003, change),
      TxOutput::to_address(MAX_MONEY - 40'000'000, FOREIGN),
      TxOutput(0, Bytes{0x6a, 0x04, 'z', 'u', 't', '!'}),
      TxOutput::to_address(9'999'996, segwit),
  }));
  const QString q_receive = QString::fromStdString(receive), q_change = QString::fromStdString(change);
  TxDetailsDialog d(QString::fromStdString(v->txid), {v, {}}, std::nullopt, wallet.get());
  View shown = view_of(d);
  // The values are chosen to add up to the limit: 10,000,001 + 20,000,003 + 9,999,996 =
  // 40,000,000, which is exactly what the foreign output falls short of it.
  EXPECT_EQ(shown.outputs_header, "Outputs (5) — total 21000000.00000000 ZUT:");
  // Unmarked lines begin with three spaces in place of the mark. Amounts keep eight decimals, and
  // an output without an address still gets a line, so the numbers match the output indexes.
  EXPECT_EQ(shown.outputs.split('\n'), (QStringList{
                                           "🟢 #0  0.10000001 ZUT  →  " + q_receive,
                                           "🟢 #1  0.20000003 ZUT  →  " + q_change,
                                           QString("   #2  20999999.60000000 ZUT  →  ") + FOREIGN,
                                           "   #3  0.00000000 ZUT  →  (non-standard / unspendable)",
                                           "🟢 #4  0.09999996 ZUT  →  " + QString::fromStdString(segwit),
                                       }));

  // Without a wallet nothing is marked.
  TxDetailsDialog bare(QString::fromStdString(v->txid), {v, {}}, std::nullopt, nullptr);
  EXPECT_FALSE(view_of(bare).outputs.contains("🟢"));
}

TEST(TxDetailsDialog, NoteWithoutATransaction) {
  // A null view is how the window tells the dialog that nothing could be loaded; the status handed
  // in with it is not shown.
  TxDetailsDialog d(qtxid(4), {}, std::nullopt, nullptr);
  View v = view_of(d);
  EXPECT_EQ(v.note, NOTE);
  EXPECT_TRUE(d.findChild<QLabel*>("noteLabel")->wordWrap());
  EXPECT_TRUE(v.values.isEmpty());
  EXPECT_TRUE(d.findChildren<QTextEdit*>().isEmpty());
  // The explorer stays on offer without details, because it needs the txid alone.
  EXPECT_EQ(d.explorer_btn->text(), "🌐 Open in Explorer");
}

TEST(TxDetailsDialog, FrameThemeAndCopy) {
  const auto v = view_of_tx(paying({TxOutput(COIN, Bytes{0x6a})}));
  TxDetailsDialog d(qtxid(5), {v, {}}, std::nullopt, nullptr);
  EXPECT_EQ(d.windowTitle(), "Transaction Details");
  EXPECT_EQ(d.minimumWidth(), 540);
  EXPECT_EQ(d.styleSheet(), TX_DETAILS_QSS);
  // Object names are what the style sheet and the lookups in view_of() go by, so renaming one is
  // more than a cosmetic change.
  EXPECT_EQ(d.txid_edit->objectName(), "monoEdit");
  EXPECT_TRUE(d.txid_edit->isReadOnly());
  const auto boxes = d.findChildren<QTextEdit*>("txList");
  ASSERT_EQ(boxes.size(), 2);
  EXPECT_EQ(boxes[0]->maximumHeight(), 80);
  EXPECT_EQ(boxes[1]->maximumHeight(), 110);
  EXPECT_TRUE(boxes[0]->isReadOnly() && boxes[1]->isReadOnly());
  EXPECT_EQ(d.findChildren<QLabel*>("fieldLabel").size(), 6);  // four grid labels, two headers
  EXPECT_EQ(d.explorer_btn->objectName(), "btnSecondary");

  // Emptied first, so the text found afterwards must come from this click.
  QApplication::clipboard()->clear();
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == "Copy") b->click();
  EXPECT_EQ(QApplication::clipboard()->text(), qtxid(5));

  // show() instead of exec(): the test keeps control and can press Close itself.
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 120000));
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == "Close") b->click();
  EXPECT_FALSE(d.isVisible());
  // Close accepts the dialog rather than rejecting it.
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

// A copy says so on its button, at the button's size, until its own text comes back.
TEST(TxDetailsDialog, CopyIsConfirmedOnTheButton) {
  TxDetailsDialog d(qtxid(7), {}, std::nullopt, nullptr);
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 120000));
  // Taken after the window is exposed, when the layout has given the button its real size. The
  // longer or shorter text must not make the row jump.
  const QSize size = d.copy_btn->size();
  QApplication::clipboard()->clear();
  d.copy_btn->click();
  EXPECT_EQ(QApplication::clipboard()->text(), qtxid(7));
  EXPECT_EQ(d.copy_btn->text(), "Copied ✓");
  QApplication::processEvents();  // the layout has had its say
  EXPECT_EQ(d.copy_btn->size(), size);
  // The old text comes back on a timer, so the event loop has to run for it; wait_for() lets it.
  ASSERT_TRUE(wait_for([&] { return d.copy_btn->text() == "Copy"; }));
  QApplication::processEvents();
  EXPECT_EQ(d.copy_btn->size(), size);
  EXPECT_EQ(d.copy_btn->maximumWidth(), QWIDGETSIZE_MAX);  // free to follow the dialog again
}

// Without a browser, the link shows in a box of its own, selectable, with a Copy of its own.
TEST(TxDetailsDialog, LinkWithoutABrowser) {
  QList<QUrl> asked;
  // The hook replaces the call to the desktop for the whole class. Returning false plays a system
  // that cannot open the link.
  TxDetailsDialog::_open_url = [&](const QUrl& url) {
    asked << url;
    return false;
  };
  // Resets the hook even when an ASSERT leaves the test early. It must: the hook is static and its
  // lambda refers to the local `asked`. Being declared after `asked`, this object is destroyed
  // before it.
  struct Restore {
    ~Restore() { TxDetailsDialog::_open_url = nullptr; }
  } restore;
  const QString link = "https://mainnet.explorer.zutcoin.org/tx/" + qtxid(8);
  TxDetailsDialog d(qtxid(8), {}, std::nullopt, nullptr);
  d.show();

  struct Seen {
    QString title, says, text, copied, button;
    bool read_only = false, modal = false;
  } seen;
  bool done = false;
  // Runs inside the box's own event loop and does a user's work there: reads, copies, closes.
  // Until the box is visible it schedules itself again every 10 ms.
  std::function<void()> poll = [&] {
    auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!box || box == &d || !box->isVisible()) return QTimer::singleShot(10, poll);
    seen.title = box->windowTitle();
    seen.modal = box->isModal();
    if (auto* label = box->findChild<QLabel*>()) seen.says = label->text();
    if (auto* edit = box->findChild<QLineEdit*>()) {
      seen.text = edit->text();
      seen.read_only = edit->isReadOnly();
    }
    // Clears what earlier copies left, so the text read below is the one this box put there.
    QApplication::clipboard()->clear();
    for (auto* b : box->findChildren<QPushButton*>())
      if (b->text() == "Copy") {
        b->click();
        // Read straight after the click, before the button's own text has had time to return.
        seen.button = b->text();
      }
    seen.copied = QApplication::clipboard()->text();
    // Closing the box is what lets the click on the explorer button return to the test.
    for (auto* b : box->findChildren<QPushButton*>())
      if (b->text() == "Close") b->click();
    done = true;
  };
  // Has to be scheduled before the click, which blocks until the box is closed.
  QTimer::singleShot(10, poll);
  d.explorer_btn->click();  // returns once the box is closed
  // Checked first, because without a visit to the box everything in `seen` would be empty and the
  // later messages misleading.
  ASSERT_TRUE(done);
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0].toString(), link);
  EXPECT_EQ(seen.title, "Open in Explorer");
  EXPECT_TRUE(seen.modal);
  EXPECT_EQ(seen.text, link);
  EXPECT_TRUE(seen.read_only);
  EXPECT_EQ(seen.copied, link);
  EXPECT_EQ(seen.button, "Copied ✓");
  EXPECT_TRUE(seen.says.contains("No web browser could be opened")) << seen.says.toStdString();

  // A browser that opens: no box.
  TxDetailsDialog::_open_url = [&](const QUrl& url) {
    asked << url;
    return true;
  };
  d.explorer_btn->click();
  // Two requests in all, the failed one and this one.
  EXPECT_EQ(asked.size(), 2);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The txid comes from the server's lists; markup in it is shown as it is.
TEST(TxDetailsDialog, ServerMarkupIsShownLiterally) {
  const QString id = "<a href='https://evil.example/'><img src=\"file:///etc/passwd\">" + qtxid(6).left(20) + "</a>";
  // Both forms of the dialog are tried, with details and with just the note, since they build
  // different labels.
  for (const auto& v : {view_of_tx(paying({TxOutput(COIN, Bytes{0x6a})})), std::shared_ptr<const TxView>()}) {
    TxDetailsDialog d(id, {v, {}}, std::nullopt, nullptr);
    EXPECT_EQ(view_of(d).txid, id);
    // A QLabel left at its default guesses the format and would render text that looks like
    // markup. The format is therefore checked on every label, not just on those that show server
    // data today.
    for (auto* label : d.findChildren<QLabel*>())
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    for (auto* box : d.findChildren<QTextEdit*>("txList")) EXPECT_FALSE(box->acceptRichText());
  }
}

TEST(TxDetailsDialog, ExplorerOpensOnlyAValidTxid) {
  UrlCatcher browser;
  auto mainnet = ZUTWallet::from_mnemonic(PHRASE);
  auto testnet = ZUTWallet::from_mnemonic(PHRASE, ZUT_TESTNET);
  // A network without a name must fall back to the mainnet explorer, as must a dialog without a
  // wallet.
  NetworkParams unnamed = ZUT_MAINNET;
  unnamed.name.clear();
  auto nameless = std::make_unique<ZUTWallet>(unnamed);
  // Upper-case hex is valid and goes into the link unchanged, not converted to lower case.
  const QString upper_id = qtxid(0xabc).toUpper();
  struct Good {
    QString txid;
    const ZUTWallet* wallet;
    QString url;
  };
  const Good good[] = {
      {qtxid(0xabc), mainnet.get(), "https://mainnet.explorer.zutcoin.org/tx/" + qtxid(0xabc)},
      {upper_id, nullptr, "https://mainnet.explorer.zutcoin.org/tx/" + upper_id},
      {qtxid(1), testnet.get(), "https://testnet.explorer.zutcoin.org/tx/" + qtxid(1)},
      {qtxid(1), nameless.get(), "https://mainnet.explorer.zutcoin.org/tx/" + qtxid(1)},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.url.toStdString());
    // Emptied for each case, so the count below belongs to this click alone.
    browser.urls.clear();
    TxDetailsDialog d(g.txid, {}, std::nullopt, g.wallet);
    d.explorer_btn->click();
    ASSERT_EQ(browser.urls.size(), 1);
    EXPECT_EQ(browser.urls[0].toString(), g.url);
    EXPECT_EQ(d.explorer_btn->text(), "🌐 Open in Explorer");
  }

  // Several of these are exactly 64 characters long (23 + 41 for the path, 14 + 50 for the one
  // starting with @), so a check of the length alone would let them through. What counts is 64
  // ASCII hex digits.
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
    // The button itself carries the refusal and is switched off; no link is opened, not even a
    // partial one.
    EXPECT_EQ(d.explorer_btn->text(), "⚠ Transaction ID is not valid");
    EXPECT_FALSE(d.explorer_btn->isEnabled());
  }
}

// ---- The window's handlers, fed directly ----

TEST(TxDetailsWindow, RepliesFindTheirRowsAndTheCacheAnswersLater) {
  ZUTWalletWindow w;
  w.set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  // No bridge loop: double-clicks only remember the row; the replies are handed in by hand.
  w.bridge().session.net.height = 100;
  // Rows 0 and 1 belong to transaction 1, rows 2 and 3 to transaction 2. Each has its own height,
  // so the confirmations in a dialog tell which row it was opened for.
  plant_coins(w, {utxo(1, 0, 50), utxo(1, 1, 51), utxo(2, 0, 60), utxo(2, 1, 61)});
  // Must exist before the replies are handed in: showing a dialog blocks the handler until
  // something closes it.
  Modals modals;

  w.status_label()->setText("Ready");
  // One below the first row, one past the last, and far beyond: none may leave a pending row or a
  // loading message behind.
  for (int row : {-1, 4, 100}) w.wallet_page()->coins()->_on_utxo_double_click(row);
  EXPECT_EQ(w.status_label()->text(), "Ready");
  EXPECT_FALSE(w.wallet_page()->details()->pending());

  // Rows of two transactions double-clicked quickly: the last one waits.
  w.wallet_page()->coins()->_on_utxo_double_click(1);
  // Row 3 is output 1 of transaction 2; it replaces the row remembered by the click before it.
  w.wallet_page()->coins()->_on_utxo_double_click(3);
  EXPECT_EQ(w.status_label()->text(), "Loading transaction details...");
  ASSERT_TRUE(w.wallet_page()->details()->pending());
  EXPECT_EQ(w.wallet_page()->details()->pending()->vout, 1u);
  EXPECT_EQ(w.wallet_page()->details()->pending()->txid, txid_of(2));

  // The pending row belongs to transaction 2, so this reply falls back to a search by txid and
  // finds row 0: 100 - 50 + 1 = 51 confirmations. The next reply matches the pending row at height
  // 61, which gives 40.
  w.wallet_page()->details()->_on_tx_info(qtxid(1), hand_view(1, COIN));
  w.wallet_page()->details()->_on_tx_info(qtxid(2), hand_view(2, 2 * COIN));
  w.wallet_page()->details()->_on_tx_info(qtxid(9), hand_view(9, 3 * COIN));  // not in the table
  EXPECT_EQ(w.status_label()->text(), "Ready");
  // No waiting here: each handler call returns after its dialog has been closed.
  ASSERT_EQ(modals.events.size(), 3u);
  // Without a history row, where the row's output stands.
  const View& first = modals.events[0].view;  // not the last row clicked: the first row of its txid
  EXPECT_EQ(first.txid, qtxid(1));
  ASSERT_TRUE(first.utxo);
  EXPECT_EQ(first.utxo->vout, 0u);
  EXPECT_EQ(first.values.mid(0, 2), (QStringList{"51 confirmation(s)", "50"}));
  const View& second = modals.events[1].view;  // its own row
  ASSERT_TRUE(second.utxo);
  EXPECT_EQ(second.utxo->vout, 1u);
  EXPECT_EQ(second.values.mid(0, 2), (QStringList{"40 confirmation(s)", "61"}));
  EXPECT_FALSE(modals.events[2].view.utxo);
  EXPECT_EQ(modals.events[2].view.values.mid(0, 2), (QStringList{"Unconfirmed (in mempool)", "—"}));
  // Every transaction that loaded is kept, including the one with no row in the table.
  EXPECT_EQ(w.wallet_page()->details()->cache().size(), 3u);

  // Later double-clicks show the cached transaction at once, with the row clicked, counted
  // against the tip of the moment and the history as it is now.
  modals.events.clear();
  w.bridge().session.net.height = 110;
  // The history now has a row for transaction 2 at 58, while the clicked output says 60. The row
  // wins: 110 - 58 + 1 = 53, where the output's height would give 51.
  w.bridge().session.history._set_entries({{txid_of(2), 58}}, {});
  w.status_label()->setText("Ready");
  // Row 2 is output 0 of transaction 2, not the output remembered earlier, so the dialog must take
  // the row of this click.
  w.wallet_page()->coins()->_on_utxo_double_click(2);
  ASSERT_EQ(modals.events.size(), 1u);
  EXPECT_EQ(modals.events[0].view.values.mid(0, 2), (QStringList{"53 confirmation(s)", "58"}));
  EXPECT_EQ(modals.events[0].view.outputs_header, "Outputs (1) — total 2.00000000 ZUT:");
  EXPECT_EQ(modals.events[0].view.utxo->vout, 0u);
  EXPECT_EQ(w.status_label()->text(), "Ready");
  EXPECT_EQ(w.wallet_page()->details()->pending()->txid, txid_of(2));  // untouched by a cached show
  EXPECT_EQ(w.wallet_page()->details()->pending()->vout, 1u);
}

TEST(TxDetailsWindow, FailedReplyWarnsThenShowsTheNoteUncached) {
  ZUTWalletWindow w;
  w.set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  plant_coins(w, {utxo(1, 0, 50), utxo(2, 3, 60)});
  Modals modals;
  // Row 1 is output 3 of transaction 2, the one the first failed reply below belongs to.
  w.wallet_page()->coins()->_on_utxo_double_click(1);
  w.wallet_page()->details()->_on_tx_info(qtxid(2), nullptr);  // the pending row's transaction
  w.wallet_page()->details()->_on_tx_info(qtxid(1), nullptr);  // another one
  // Each failure opens two modals in a row, first the warning and then the dialog with the note.
  ASSERT_EQ(modals.events.size(), 4u);
  for (size_t i : {0, 2}) {
    EXPECT_EQ(modals.events[i].kind, "box");
    EXPECT_EQ(modals.events[i].icon, QMessageBox::Warning);
    EXPECT_EQ(modals.events[i].title, "Transaction");
    EXPECT_EQ(modals.events[i].text, WARNING);
    const View& v = modals.events[i + 1].view;
    EXPECT_EQ(modals.events[i + 1].kind, "dialog");
    EXPECT_EQ(v.note, NOTE);
    EXPECT_TRUE(v.values.isEmpty());
  }
  ASSERT_TRUE(modals.events[1].view.utxo);
  EXPECT_EQ(modals.events[1].view.utxo->vout, 3u);
  EXPECT_FALSE(modals.events[3].view.utxo);  // not the pending row, and not looked up
  // A failure is not remembered, so the next double-click gets a fresh chance.
  EXPECT_TRUE(w.wallet_page()->details()->cache().empty());
  EXPECT_EQ(w.status_label()->text(), "Ready");
}

// ---- End to end: double-click → bridge fetch → check → dialog ----

namespace {

// A wallet whose receiving address has a history and outputs, against a server that answers
// raw fetches from `raw` and every verbose fetch with a lie, which must never be asked for.
struct Served {
  static constexpr int64_t TIP = 100;
  static constexpr uint32_t BLOCK_TIME = 1700000000;

  // Declared before the window, so it is destroyed after it and the window does not lose its
  // server while it is closing.
  FakeElectrumServer server;
  std::unique_ptr<ZUTWalletWindow> w;
  std::string receive, change, receive_sh;
  // `paid` funds `spend`; both in the history. `spend` pays the wallet, its change and someone
  // else; `unlisted` is an output the history does not know yet; `later` is in the history
  // above the tip.
  test::FundingTx paid, unlisted, later;
  std::string spend_txid, spend_hex;
  std::map<std::string, FakeReply> raw;  // fixed before the server's first request
  // The handler reads both lists when a request arrives, so whatever a test adds has to be in
  // place before open().
  Json unspent = Json::array(), history = Json::array();

  Served() {
    // A second wallet from the same phrase as the window's: it has the same addresses, which
    // allows the transactions to be built before there is a window.
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    receive = wallet->get_all_addresses().at(0);
    for (const auto& a : wallet->addresses())
      if (a.is_change) change = a.address;
    receive_sh = script_to_scripthash(address_to_script(receive));

    paid = funding_tx(receive, 2 * COIN, 0, 1);
    // Pays out 1.5 + 0.25 + 0.2 = 1.95 of the 2 coins in `paid`, which leaves a fee of 0.05.
    const Transaction spend = paying({TxOutput::to_address(150'000'000, receive),
                                      TxOutput::to_address(25'000'000, change),
                                      TxOutput::to_address(20'000'000, FOREIGN), TxOutput(0, Bytes{0x6a})},
                                     {TxInput(paid.txid, 0)});
    spend_txid = spend.txid();
    spend_hex = spend.hex();
    unlisted = funding_tx(receive, 123'456'789, 1, 2);
    later = funding_tx(receive, COIN / 2, 0, 3);
    raw = {{paid.txid, FakeReply::ok(paid.hex)},
           {spend_txid, FakeReply::ok(spend_hex)},
           {unlisted.txid, FakeReply::ok(upper(unlisted.hex))},  // either case is hex
           {later.txid, FakeReply::ok(later.hex)}};
    // `unlisted` has no entry here although its output is listed as unspent. This is the state in
    // which the output's own height has to serve.
    history = Json::array({{{"tx_hash", paid.txid}, {"height", 40}},
                           {{"tx_hash", spend_txid}, {"height", 50}},
                           {{"tx_hash", later.txid}, {"height", TIP + 50}}});
    // The output's own height differs from its transaction's row: the row is what counts.
    add_unspent(spend_txid, 0, 55);
    add_unspent(unlisted.txid, 1, 60);

    // A plausible but false decoding: 500 confirmations and 1000 coins. Any of these figures in a
    // dialog would show that the server was believed.
    const Json lie = {{"confirmations", 500},
                      {"height", 1},
                      {"blocktime", 1},
                      {"vout", Json::array({{{"value", 1000.0}, {"n", 0}, {"scriptPubKey", {{"address", receive}}}}})}};
    server.set_handler([this, lie](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      // Gives null for a parameter that is not there, so the comparisons below simply fail instead
      // of reading out of range.
      auto arg = [&](size_t i) { return params.is_array() && params.size() > i ? params[i] : Json(); };
      // One address has coins and a history; the others get empty answers, so the table holds just
      // what the test put there.
      const bool ours = arg(0) == receive_sh;
      // The sum of what `spend` and `unlisted` really pay the address: 150,000,000 + 123,456,789.
      if (method == "blockchain.scripthash.get_balance")
        return FakeReply::ok({{"confirmed", ours ? 273'456'789 : 0}, {"unconfirmed", 0}});
      if (method == "blockchain.scripthash.listunspent") return FakeReply::ok(ours ? unspent : Json::array());
      if (method == "blockchain.scripthash.get_history") return FakeReply::ok(ours ? history : Json::array());
      if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
      // Just block 50 is given a time here, the one that `spend` is in.
      if (method == "blockchain.block.header" && arg(0) == 50) return FakeReply::ok(header_with_time(BLOCK_TIME));
      if (method == "blockchain.transaction.get") {
        if (arg(1) == true) return FakeReply::ok(lie);
        // A txid that is not text becomes an empty string, which is not a key of the map, and so
        // ends in the error below.
        if (auto it = raw.find(arg(0).is_string() ? arg(0).get<std::string>() : ""); it != raw.end()) return it->second;
        return FakeReply::fail({{"code", 2}, {"message", "No such mempool or blockchain transaction"}});
      }
      return std::nullopt;
    });
    server.on("blockchain.headers.subscribe", FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
  }

  void add_unspent(const std::string& txid, int vout, int64_t height) {
    // The value is COIN for every entry, whatever the transaction pays. Output 0 of `spend` must
    // still show 1.50000000, which proves that amounts are read from the bytes.
    unspent.push_back({{"tx_hash", txid}, {"tx_pos", vout}, {"value", COIN}, {"height", height}});
  }

  // Opens the window; the history is read once it has every transaction of the address.
  void open() {
    w = std::make_unique<ZUTWalletWindow>();
    // Replaces the address set in main(), where nobody listens, before the window is shown.
    w->bridge().servers = {{"127.0.0.1", server.port(), false}};
    w->set_wallet(ZUTWallet::from_mnemonic(PHRASE));
    w->resize(1000, 720);
    w->show();
    w->_show_wallet();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get(), 120000));
    // The fee needs `paid` and the time needs the header of block 50, so both are waited for; a
    // dialog opened earlier could rightly lack them. The row's time comes last because the row is
    // dereferenced, and the checks before it establish that the transaction is there.
    EXPECT_TRUE(wait_for([&] {
      return row_count(w->wallet_page()->coins()->table()) == static_cast<int>(unspent.size()) &&
             w->bridge().session.history.checked_tx(paid.txid) && w->bridge().session.history.checked_tx(spend_txid) &&
             w->bridge().session.history.checked_tx(later.txid) &&
             w->bridge().session.history.row(spend_txid, TIP)->time;
    })) << console().toStdString();
  }

  // The table shows the coins in the order of this list, so the index is also the row. -1 when the
  // coin is not there.
  int row_of(const std::string& txid) const {
    const auto& coins = w->figures().figures().coins;
    for (size_t r = 0; r < coins.size(); ++r)
      if (coins[r].txid == txid) return static_cast<int>(r);
    return -1;
  }
  // Requests for a transaction, raw or verbose.
  long fetches(const std::string& txid, bool verbose) const {
    long n = 0;
    for (const auto& line : server.lines()) {
      // With exceptions turned off, a line that is not JSON gives a discarded value, which is not
      // an object and is skipped.
      const Json req = Json::parse(line, nullptr, false);
      if (req.is_object() && req.value("method", "") == "blockchain.transaction.get" &&
          req.value("params", Json()) == Json::array({txid, verbose}))
        ++n;
    }
    return n;
  }
  long verbose_fetches() const {
    long n = 0;
    for (const auto& line : server.lines()) {
      const Json req = Json::parse(line, nullptr, false);
      // The size is tested before the index, because a request may carry fewer parameters; missing
      // ones count as size 0.
      if (req.is_object() && req.value("method", "") == "blockchain.transaction.get" &&
          req.value("params", Json()).size() > 1 && req["params"][1] == true)
        ++n;
    }
    return n;
  }
  // As a user would: a double-click on the row's cell.
  // `settle` lets queued events run first; without it nothing is delivered before the click.
  void double_click(const std::string& txid, bool settle = true) {
    const int row = row_of(txid);
    ASSERT_GE(row, 0);
    QTableView* t = w->wallet_page()->coins()->table();
    // The user opens the tab that holds the table first.
    auto* tabs = w->findChild<QTabWidget*>("walletTabs");
    // A table in a hidden tab has no usable cell positions and takes no clicks, so the tab that
    // contains it is brought forward.
    for (int i = 0; tabs && i < tabs->count(); ++i)
      if (tabs->widget(i)->isAncestorOf(t)) tabs->setCurrentIndex(i);
    ASSERT_TRUE(t->isVisible());
    t->scrollTo(t->model()->index(row, 0));
    if (settle) QApplication::processEvents();  // layout after the last table rebuild
    // Taken after scrolling and layout, since both move the cell. The position is relative to the
    // viewport, which is also the widget that receives the mouse events.
    const QPoint at = t->visualRect(t->model()->index(row, 2)).center();
    // Select the row first: the press that gives the table focus and a current cell is not
    // taken as the first half of a double-click.
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, at);
  }
  QString console() const { return w->wallet_page()->console()->toPlainText(); }
};

}  // namespace

TEST(TxDetailsEndToEnd, DetailsFromTheCheckedBytesAndTheWalletsHistory) {
  Served s;
  s.open();
  Modals modals;
  const QString q_receive = QString::fromStdString(s.receive), q_change = QString::fromStdString(s.change);

  // Confirmations, height and time from the history row; amounts from the bytes; the fee from
  // the spent transaction the history holds.
  const long before = s.fetches(s.spend_txid, false);
  // Reading the history has already fetched this transaction, which is why the count was taken
  // beforehand: the test expects exactly one more for the dialog.
  s.double_click(s.spend_txid);
  EXPECT_EQ(s.w->status_label()->text(), "Loading transaction details...");
  ASSERT_TRUE(modals.settled(1)) << s.console().toStdString();
  ASSERT_EQ(modals.events.size(), 1u);
  View v = modals.events[0].view;
  EXPECT_EQ(v.title, "Transaction Details");
  EXPECT_EQ(v.txid, QString::fromStdString(s.spend_txid));
  EXPECT_EQ(v.labels, (QStringList{"Status:", "Block height:", "Time:", "Size:", "Fee:"}));
  // The row at 50 is used, not the 55 the unspent list claims: 100 - 50 + 1 = 51 confirmations.
  // The fee is 2.00 - 1.95 = 0.05.
  EXPECT_EQ(v.values, (QStringList{"51 confirmation(s)", "50", "2023-11-15 00:13:20",
                                   QString("%1 bytes").arg(s.spend_hex.size() / 2), "0.05000000 ZUT"}));
  EXPECT_EQ(v.status_style, style_of(GREEN));
  EXPECT_EQ(v.inputs, QString::fromStdString(s.paid.txid.substr(0, 16) + "..." + s.paid.txid.substr(56)) + ":0");
  EXPECT_EQ(v.outputs_header, "Outputs (4) — total 1.95000000 ZUT:");
  EXPECT_EQ(v.outputs.split('\n'),
            (QStringList{"🟢 #0  1.50000000 ZUT  →  " + q_receive, "🟢 #1  0.25000000 ZUT  →  " + q_change,
                         QString("   #2  0.20000000 ZUT  →  ") + FOREIGN,
                         "   #3  0.00000000 ZUT  →  (non-standard / unspendable)"}));
  EXPECT_EQ(s.w->status_label()->text(), "Ready");
  EXPECT_EQ(s.fetches(s.spend_txid, false), before + 1);
  // Saves the dialog's picture when the variable names a directory; normally nothing is written.
  if (const QByteArray dir = qgetenv("ZUT_SHOT_DIR"); !dir.isEmpty())
    v.shot.save(QDir(QString::fromLocal8Bit(dir)).filePath("tx_details.png"));

  // An output the history does not know yet: its own height, no time, no fee (its input is
  // nobody's the wallet knows). Sent in upper case, which is fine.
  s.double_click(s.unlisted.txid);
  ASSERT_TRUE(modals.settled(2)) << s.console().toStdString();
  v = modals.events[1].view;
  // Four values, so there is no fee row; the confirmations are 100 - 60 + 1 = 41.
  EXPECT_EQ(v.values,
            (QStringList{"41 confirmation(s)", "60", "Pending", QString("%1 bytes").arg(s.unlisted.hex.size() / 2)}));
  EXPECT_EQ(v.outputs.split('\n').value(1), "🟢 #1  1.23456789 ZUT  →  " + q_receive);

  // From the history tab: a row above the tip is pending, whatever its height.
  const int row = [&] {
    for (int r = 0; r < s.w->wallet_page()->history()->model->rowCount(); ++r)
      if (s.w->wallet_page()->history()->txid_at(r).toStdString() == s.later.txid) return r;
    return -1;
  }();
  ASSERT_GE(row, 0);
  // The view's signal is emitted directly; what is tested is the path from the history tab to the
  // dialog, not the mouse.
  emit s.w->wallet_page()->history()->view->doubleClicked(s.w->wallet_page()->history()->model->index(row, 0));
  ASSERT_TRUE(modals.settled(3)) << s.console().toStdString();
  v = modals.events[2].view;
  EXPECT_EQ(v.values.mid(0, 3), (QStringList{"Unconfirmed (in mempool)", "—", "Pending"}));
  EXPECT_EQ(v.status_style, style_of(ORANGE));
  EXPECT_EQ(modals.events.size(), 3u);  // no warning on the way

  // A new block: the cached transaction is shown at once, counted from the new tip.
  s.server.notify("blockchain.headers.subscribe",
                  Json::array({{{"height", Served::TIP + 1}, {"hex", std::string(160, '0')}}}));
  // The notification arrives over the connection, so the new height has to be seen before the
  // click; otherwise the dialog could still count from the old tip.
  ASSERT_TRUE(wait_for([&] { return s.w->bridge().chain_height() == Served::TIP + 1; }));
  s.double_click(s.spend_txid);
  ASSERT_TRUE(modals.settled(4));
  // 101 - 50 + 1 = 52: the transaction comes from the cache, but its status is worked out again.
  EXPECT_EQ(modals.events[3].view.values.value(0), "52 confirmation(s)");
  EXPECT_EQ(s.fetches(s.spend_txid, false), before + 1);

  // The server's own decoding, with its 500 confirmations, was never asked for.
  EXPECT_EQ(s.verbose_fetches(), 0);
  EXPECT_FALSE(s.console().contains("Failed to load transaction"));
}

TEST(TxDetailsEndToEnd, RepliesThatDoNotCheckAreFailedFetches) {
  Served s;
  const std::string good_hex = s.spend_hex;
  struct Case {
    const char* name;
    FakeReply reply;
    const char* reason;  // in the console line
  };
  // Apart from its one defect a reply is kept as good as possible: "not hex" keeps an even length,
  // and "an object" holds the right hex but not as plain text.
  const Case cases[] = {
      {"another transaction", FakeReply::ok(s.paid.hex), "the server sent another transaction"},
      {"truncated", FakeReply::ok(good_hex.substr(0, good_hex.size() - 8)), "Malformed transaction: truncated"},
      {"odd length", FakeReply::ok(good_hex.substr(1)), "the transaction hex has an odd length"},
      {"empty", FakeReply::ok(""), "the server sent an empty transaction"},
      {"not hex", FakeReply::ok("0x" + good_hex.substr(2)), "the transaction is not hex text"},
      {"an object", FakeReply::ok({{"hex", good_hex}}), "the server's reply is not transaction hex"},
      {"a number", FakeReply::ok(5), "the server's reply is not transaction hex"},
      {"null", FakeReply::ok(nullptr), "the server's reply is not transaction hex"},
      {"an error", FakeReply::fail({{"code", 2}, {"message", "No such mempool transaction"}}),
       "No such mempool transaction"},
  };
  // One output of its own for each case, all answered with their case's reply.
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The last argument differs for each case and makes the txids differ, although address and
    // value are the same. Otherwise the cases would share one reply.
    const auto tx = funding_tx(s.receive, COIN, 0, 100 + static_cast<uint32_t>(i));
    ids.push_back(tx.txid);
    s.raw[tx.txid] = cases[i].reply;
    // Heights from 61 upwards stay below the tip of 100. These outputs have no history entry, so
    // the fetches counted at the end come from double-clicks.
    s.add_unspent(tx.txid, 0, 61 + static_cast<int64_t>(i));
  }
  s.open();
  Modals modals;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const QString id = QString::fromStdString(ids[i]);
    modals.events.clear();
    s.double_click(ids[i]);
    ASSERT_TRUE(modals.settled(1)) << s.console().toStdString();
    ASSERT_EQ(modals.events.size(), 2u);
    EXPECT_EQ(modals.events[0].kind, "box");
    EXPECT_EQ(modals.events[0].icon, QMessageBox::Warning);
    EXPECT_EQ(modals.events[0].title, "Transaction");
    EXPECT_EQ(modals.events[0].text, WARNING);
    const View& v = modals.events[1].view;
    EXPECT_EQ(v.txid, id);
    EXPECT_EQ(v.note, NOTE);
    EXPECT_TRUE(v.values.isEmpty());
    // The failed row is still the one that was clicked, so the dialog gets its output along with
    // the note.
    ASSERT_TRUE(v.utxo);
    EXPECT_EQ(v.utxo->txid, ids[i]);
    const QString prefix = "Error: Failed to load transaction " + id.left(16) + "...: ";
    const QStringList lines = s.console().split('\n').filter(prefix);
    // Exactly one line per failure, found by the first 16 characters of the txid, so lines of the
    // other cases are not counted.
    ASSERT_EQ(lines.size(), 1) << s.console().toStdString();
    EXPECT_TRUE(lines[0].contains(cases[i].reason)) << lines[0].toStdString();
    EXPECT_EQ(s.w->wallet_page()->details()->cache().count(id), 0u);
  }
  // Nothing cached: the next double-click asks again.
  modals.events.clear();
  s.double_click(ids[0]);
  ASSERT_TRUE(modals.settled(1));
  // One fetch for the failure in the loop and one for this click.
  EXPECT_EQ(s.fetches(ids[0], false), 2);
  EXPECT_EQ(s.verbose_fetches(), 0);
}

TEST(TxDetailsEndToEnd, TwoQuickDoubleClicksOpenOneDialog) {
  Served s;
  s.open();
  Modals modals;
  // Both before the reply can be handled: queued signals wait for the event loop.
  s.double_click(s.unlisted.txid);
  // No events run between the two double-clicks, so the first reply cannot have been handled and
  // the cache is still empty. The second click has to notice that the fetch is already under way.
  s.double_click(s.unlisted.txid, false);
  ASSERT_TRUE(modals.settled(1)) << modals.dialogs() << " dialog(s), " << s.fetches(s.unlisted.txid, false)
                                 << " fetch(es)";
  EXPECT_EQ(s.fetches(s.unlisted.txid, false), 1);
  // The txid must leave this set once its reply is handled, or later clicks would be taken for
  // repeats.
  EXPECT_TRUE(s.w->wallet_page()->details()->fetching().empty());
  EXPECT_EQ(modals.events.size(), 1u);
  EXPECT_EQ(modals.events[0].view.values.value(0), "41 confirmation(s)");
  // Done with it: the next double-click shows the cached copy.
  s.double_click(s.unlisted.txid);
  // Counted without waiting: a cached transaction is shown within the double-click itself.
  EXPECT_EQ(modals.dialogs(), 2u);
  EXPECT_EQ(s.fetches(s.unlisted.txid, false), 1);
}

int main(int argc, char** argv) {
  // A fixed local zone, two hours east of UTC, so local times are known.
  qputenv("TZ", "ZUT-2");
  // In this notation the sign is reversed, so -2 means two hours ahead of UTC. tzset() makes the C
  // library take up the new value, and it runs before any test formats a time.
  tzset();
  // Windows without a server of their own stay on this machine, at a port where nobody listens.
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}

#include "tx_details_test.moc"
