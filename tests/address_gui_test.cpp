// "+" and "−" of the address tab, driven offscreen: the kind menu, guarded creation, every
// refusal of a deletion, the question, and what reaches the wallet file. The "synchronised"
// state comes from a real synchronisation against the fake Electrum server.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/wallet.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

// Readable failures for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace zut;
using zut::test::FakeElectrumServer;
using zut::test::FakeReply;

namespace {

using zut::test::PHRASE;
const std::string PASSWORD = "address test password";

using zut::test::wait_for;

struct Box {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton default_button;
};

// Answers every modal message box: records it, and closes it with OK, or, for a Yes/No
// question, with the next scripted answer (NoButton = Escape). No scripted answer means No.
class Boxes {
 public:
  Boxes() {
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  std::vector<Box> seen;
  std::deque<QMessageBox::StandardButton> answers;

 private:
  void _poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    for (const auto& h : _handled)
      if (h == box) return;
    _handled.emplace_back(box);
    QMessageBox::StandardButton def = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                           : QMessageBox::NoButton;
    seen.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons(), def});
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    if (box->button(QMessageBox::Yes)) {
      answer = answers.empty() ? QMessageBox::No : answers.front();
      if (!answers.empty()) answers.pop_front();
    }
    QPointer<QMessageBox> target(box);
    QTimer::singleShot(0, [target, answer] {
      if (!target) return;
      if (answer == QMessageBox::NoButton) return QTest::keyClick(target, Qt::Key_Escape);
      target->button(answer)->click();
    });
  }
  QTimer _timer;
  std::vector<QPointer<QMessageBox>> _handled;
};

// Answers modal windows in turn: each new one goes to the next step. One that finds no step
// left is rejected and counted.
class Modals {
 public:
  using Step = std::function<void(QWidget*)>;
  explicit Modals(std::deque<Step> steps) : _steps(std::move(steps)) {
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  bool done() const { return _steps.empty() && _running == 0; }
  int unexpected = 0;

 private:
  void _poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    for (const auto& h : _handled)
      if (h == modal) return;
    _handled.emplace_back(modal);
    Step step;
    if (!_steps.empty()) {
      step = std::move(_steps.front());
      _steps.pop_front();
    }
    ++_running;
    QPointer<QWidget> target(modal);
    QTimer::singleShot(0, [this, target, step] {
      --_running;
      if (!target) return;
      if (step) return step(target);
      ++unexpected;
      if (auto* d = qobject_cast<QDialog*>(target.data())) d->reject();
    });
  }
  std::deque<Step> _steps;
  int _running = 0;
  QTimer _timer;
  std::vector<QPointer<QWidget>> _handled;
};

// A step that records a message box, runs `meanwhile` while it is open, and presses the button
// with the given text.
Modals::Step press(Box* seen, QString button, std::function<void()> meanwhile = {}) {
  return [seen, button, meanwhile](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr) << w->windowTitle().toStdString();
    *seen = {box->icon(), box->windowTitle(), box->text(), box->standardButtons(), QMessageBox::NoButton};
    if (meanwhile) meanwhile();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == button) return b->click();
    ADD_FAILURE() << "no button " << button.toStdString();
    box->reject();
  };
}

// A step that types `path` into a save dialog and accepts it.
Modals::Step choose_file(QString path, QString* title) {
  return [path, title](QWidget* w) {
    auto* fd = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(fd, nullptr) << w->windowTitle().toStdString();
    *title = fd->windowTitle();
    auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(path);
    static_cast<QDialog*>(fd)->accept();  // QFileDialog's own accept, through the public base
  };
}

struct MenuSeen {
  QStringList texts;
  std::vector<bool> enabled;
  QStringList tooltips;
  bool tooltips_visible = false;
  QPoint pos;
};

// Waits for the next popup menu, records it and picks the action with text `choose`, or
// closes it with Escape when `choose` is empty. With ZUT_TEST_KEEP set it grabs each menu to
// menu-N.png in that folder, for a look by eye.
class MenuWatch {
 public:
  explicit MenuWatch(QString choose = {}) : _choose(std::move(choose)) {
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  std::optional<MenuSeen> seen;

 private:
  void _poll() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (seen || !menu || !menu->isVisible()) return;
    MenuSeen s;
    for (QAction* a : menu->actions()) {
      s.texts << a->text();
      s.enabled.push_back(a->isEnabled());
      s.tooltips << a->toolTip();
    }
    s.tooltips_visible = menu->toolTipsVisible();
    s.pos = menu->pos();
    seen = s;
    if (QByteArray keep = qgetenv("ZUT_TEST_KEEP"); !keep.isEmpty()) {
      static int grabs = 0;
      menu->grab().save(QString("%1/menu-%2.png").arg(QString::fromUtf8(keep)).arg(++grabs));
    }
    QPointer<QMenu> target(menu);
    QString choose = _choose;
    QTimer::singleShot(0, [target, choose] {
      if (!target) return;
      for (QAction* a : target->actions()) {
        if (a->text() == choose) {
          target->setActiveAction(a);
          return QTest::keyClick(target, Qt::Key_Return);
        }
      }
      QTest::keyClick(target, Qt::Key_Escape);
    });
  }
  QString _choose;
  QTimer _timer;
};

// What the server knows per scripthash; addresses it does not name are empty.
struct Chain {
  std::mutex mu;
  std::map<std::string, Json> balance, unspent, history;
  std::set<std::string> failing;  // their history requests fail
  // Runs on the server thread before each answer, outside `mu`; may hold the answer back.
  std::function<void(const std::string& method, const std::string& sh)> before;

  void serve(FakeElectrumServer& server) {
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      const std::string sh = params.is_array() && !params.empty() && params[0].is_string()
                                 ? params[0].get<std::string>()
                                 : "";
      if (before) before(method, sh);
      std::lock_guard lk(mu);
      auto get = [&](std::map<std::string, Json>& m, Json fallback) {
        auto it = m.find(sh);
        return FakeReply::ok(it == m.end() ? fallback : it->second);
      };
      if (method == "blockchain.scripthash.get_balance") return get(balance, {{"confirmed", 0}, {"unconfirmed", 0}});
      if (method == "blockchain.scripthash.listunspent") return get(unspent, Json::array());
      if (method == "blockchain.scripthash.get_history") {
        if (failing.count(sh)) return FakeReply::fail({{"code", 1}, {"message", "busy"}});
        return get(history, Json::array());
      }
      if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
      if (method == "blockchain.transaction.get")
        return FakeReply::ok({{"vin", Json::array({{{"txid", std::string(64, '1')}}})}});
      return std::nullopt;
    });
  }
};

// Holds the server thread, once armed, until opened: the answer being made waits.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, reached = false, opened = false;
  void arm() {
    std::lock_guard lk(mu);
    armed = true;
  }
  // Called by the server thread for the request to hold.
  void pass() {
    std::unique_lock lk(mu);
    if (!armed) return;
    reached = true;
    cv.wait(lk, [&] { return opened; });
  }
  void open() {
    std::lock_guard lk(mu);
    opened = true;
    cv.notify_all();
  }
  bool was_reached() {
    std::lock_guard lk(mu);
    return reached;
  }
};

// Declared after the server it guards, so that the gate opens before the server's thread is
// joined.
struct Opener {
  Gate& g;
  ~Opener() { g.open(); }
};

Json coin(char tx, int64_t value, int64_t height) {
  return {{"tx_hash", std::string(64, tx)}, {"tx_pos", 0}, {"value", value}, {"height", height}};
}

void use_pq_library(bool available) {
  _set_oqs_candidates(available ? std::vector<std::string>{ZUT_PQ_MODULE}
                                : std::vector<std::string>{"/nonexistent/libzut-missing.so"});
}

class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qEnvironmentVariableIsEmpty("ZUT_TEST_KEEP")) dir.setAutoRemove(false);
  }
  void TearDown() override {
    w.reset();
    _set_oqs_candidates(std::nullopt);
  }

  // Opens the wallet; with a server the bridge connects and synchronises, without one it never
  // connects.
  // With `lock`, the window holds the file's lock as after opening it.
  void open(std::unique_ptr<ZUTWallet> wallet, FakeElectrumServer* server = nullptr,
            std::unique_ptr<WalletLock> lock = nullptr) {
    w = std::make_unique<ZUTWalletWindow>();
    if (server) w->bridge().servers = {{"127.0.0.1", server->port(), false}};
    w->set_wallet(std::move(wallet));
    w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD), std::move(lock));
    w->resize(1000, 720);
    w->show();
    w->_show_wallet();
  }
  // Both synchronisations that follow a connection are done: nothing else is on its way.
  void wait_synced() {
    ASSERT_TRUE(wait_for([&] { return console().count("Sync done") >= 2; })) << console().toStdString();
  }
  void at_height(int64_t h) {
    w->bridge().session.net.height.store(h);
    w->_refresh_ui();
  }
  QString console() const { return w->wallet_page()->console()->toPlainText(); }
  void select(const std::string& address) {
    w->wallet_page()->addresses()->table()->clearSelection();
    const int row = w->wallet_page()->addresses()->model()->row_of(address);
    ASSERT_GE(row, 0) << address;
    w->wallet_page()->addresses()->table()->selectRow(row);
  }
  // The addresses the table shows, in order.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    const AddressesTab* tab = w->wallet_page()->addresses();
    for (int r = 0; r < tab->row_count(); ++r) out.push_back(tab->address_at(r));
    return out;
  }
  std::vector<AddressInfo> of_kind(const std::string& kind) const {
    std::vector<AddressInfo> out;
    for (auto& a : w->wallet()->addresses())
      if (kind_name(a.addr_type) == kind) out.push_back(a);
    return out;
  }
  bool file_written() {
    w->wait_for_saves();
    return std::filesystem::exists(path);
  }
  std::string file_bytes() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  QTemporaryDir dir;
  std::string path = dir.filePath("w.zutw").toStdString();
  std::unique_ptr<ZUTWalletWindow> w;
};

}  // namespace

// A kind filter creates that kind at once, or explains why not; nothing is made then.
TEST_F(Addresses, FilteredPlusCreatesOrExplains) {
  struct Case {
    const char* filter;
    int64_t height;
    bool lib;
    size_t made;        // new book entries of that kind
    const char* title;  // the information box, when one is expected
    const char* text;
  };
  const char* locked = "SegWit and PQ addresses unlock at block 50,000\n(50,000 blocks remaining)";
  const Case cases[] = {
      {"p2pkh", 0, false, 1, nullptr, nullptr},
      {"p2pkh", 50'000, false, 1, nullptr, nullptr},
      {"p2wpkh", 0, true, 0, "Not yet available", locked},
      {"p2pq", 0, true, 0, "Not yet available", locked},
      {"p2wpkh", 49'999, true, 0, "Not yet available",
       "SegWit and PQ addresses unlock at block 50,000\n(1 blocks remaining)"},
      {"p2wpkh", 50'000, false, 7, nullptr, nullptr},
      {"p2pq", 50'000, false, 0, "Post-quantum library required", nullptr},
      {"p2pq", 50'000, true, 7, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " at " + std::to_string(c.height) + (c.lib ? " with" : " without") +
                 " library");
    std::filesystem::remove(path);
    use_pq_library(c.lib);
    open(ZUTWallet::from_mnemonic(PHRASE));
    at_height(c.height);
    w->wallet_page()->addresses()->_set_addr_filter(parse_kind(c.filter));
    const size_t before = of_kind(c.filter).size();

    Boxes boxes;
    w->wallet_page()->addresses()->new_button()->click();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);  // no menu with a filter on
    const auto made = of_kind(c.filter);
    ASSERT_EQ(made.size(), before + c.made);
    if (c.title) {
      ASSERT_EQ(boxes.seen.size(), 1u);
      EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
      EXPECT_EQ(boxes.seen[0].title, c.title);
      if (c.text) {
        EXPECT_EQ(boxes.seen[0].text, c.text);
      } else {
        // Says what is missing and what to install where.
        EXPECT_TRUE(boxes.seen[0].text.contains("ML-DSA-44")) << boxes.seen[0].text.toStdString();
        EXPECT_TRUE(boxes.seen[0].text.contains("liboqs"));
        EXPECT_TRUE(boxes.seen[0].text.contains("libzut_mldsa44.so"));
      }
      EXPECT_FALSE(file_written());
      EXPECT_FALSE(console().contains("New "));
      continue;
    }
    // One console line naming the last receiving address made; the table lists all of them. A
    // post-quantum one comes once its save is done.
    ASSERT_TRUE(wait_for([&] { return console().count("New ") == 1; })) << console().toStdString();
    EXPECT_TRUE(boxes.seen.empty());
    const std::string named = made.back().is_change ? made[made.size() - 3].address : made.back().address;
    EXPECT_TRUE(console().contains(QString("New %1 address: %2")
                                       .arg(w->wallet_page()->addresses()->filter_button(parse_kind(c.filter))->text(),
                                            QString::fromStdString(named))))
        << console().toStdString();
    EXPECT_TRUE(w->wallet_page()->console()->toHtml().contains("#68d391"));
    EXPECT_EQ(w->wallet_page()->addresses()->row_count(), made.size());
    ASSERT_TRUE(file_written());
    EXPECT_EQ(ZUTWallet::load(path, PASSWORD)->address_count(), 13 + c.made);
  }
}

TEST_F(Addresses, MenuStatesAndTooltips) {
  const QStringList texts{"+ Legacy  R...", "+ SegWit  zut1q...", "+ PQ  zut1z..."};
  const QString legacy_tip = "Classic address — fast, lightweight transactions";
  struct Case {
    int64_t height;
    bool lib;
    std::vector<bool> enabled;
    QString segwit_tip;
    QString pq_tip;  // empty: the missing-library text
  };
  const QString locked = "Unlocks at block 50,000 (50,000 blocks remaining)";
  const Case cases[] = {
      {0, true, {true, false, false}, locked, locked},
      {0, false, {true, false, false}, locked, locked},
      {38'766,
       true,
       {true, false, false},
       "Unlocks at block 50,000 (11,234 blocks remaining)",
       "Unlocks at block 50,000 (11,234 blocks remaining)"},
      {50'000, false, {true, true, false}, "SegWit address — active", ""},
      {50'000,
       true,
       {true, true, true},
       "SegWit address — active",
       "Post-Quantum address (ML-DSA-44) — quantum-resistant savings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + (c.lib ? " with" : " without") + " library");
    use_pq_library(c.lib);
    open(ZUTWallet::from_mnemonic(PHRASE));
    at_height(c.height);

    MenuWatch menu;  // closed with Escape: nothing is made
    w->wallet_page()->addresses()->new_button()->click();
    ASSERT_TRUE(menu.seen);
    EXPECT_EQ(menu.seen->texts, texts);
    EXPECT_EQ(menu.seen->enabled, c.enabled);
    EXPECT_TRUE(menu.seen->tooltips_visible);
    EXPECT_EQ(menu.seen->tooltips[0], legacy_tip);
    EXPECT_EQ(menu.seen->tooltips[1], c.segwit_tip);
    if (c.pq_tip.isEmpty()) {
      const QStringList lines = menu.seen->tooltips[2].split('\n');
      ASSERT_EQ(lines.size(), 2) << menu.seen->tooltips[2].toStdString();
      EXPECT_TRUE(lines[0].contains("not installed"));
      EXPECT_TRUE(lines[1].contains("liboqs") && lines[1].contains("libzut_mldsa44.so"));
    } else {
      EXPECT_EQ(menu.seen->tooltips[2], c.pq_tip);
    }
    EXPECT_EQ(menu.seen->pos, w->wallet_page()->addresses()->new_button()->mapToGlobal(
                                  w->wallet_page()->addresses()->new_button()->rect().bottomLeft()));
    EXPECT_EQ(w->wallet()->address_count(), 13u);
    EXPECT_FALSE(file_written());
  }
}

// Each action makes its kind; the first SegWit and PQ requests make a batch of both chains.
TEST_F(Addresses, MenuActionsMakeTheirKindAndTheFileHoldsThem) {
  use_pq_library(true);
  open(ZUTWallet::from_mnemonic(PHRASE));
  at_height(50'000);
  for (const char* choice : {"+ SegWit  zut1q...", "+ Legacy  R...", "+ PQ  zut1z...", "+ PQ  zut1z..."}) {
    MenuWatch menu(choice);
    w->wallet_page()->addresses()->new_button()->click();
    ASSERT_TRUE(menu.seen) << choice;
  }
  ASSERT_TRUE(wait_for([&] { return console().count("New PQ address: ") == 2; })) << console().toStdString();
  EXPECT_EQ(console().count("New SegWit address: "), 1);
  EXPECT_EQ(console().count("New Legacy address: "), 1);
  EXPECT_EQ(console().count("New PQ address: "), 2);
  EXPECT_EQ(w->wallet_page()->addresses()->row_count(), 13 + 7 + 1 + 8);

  ASSERT_TRUE(file_written());
  auto saved = ZUTWallet::load(path, PASSWORD);
  std::vector<std::tuple<std::string, bool, uint32_t>> segwit, legacy_tail;
  size_t pq_receive = 0, pq_change = 0;
  for (const auto& a : saved->addresses()) {
    if (a.addr_type == AddressKind::p2wpkh) segwit.emplace_back(a.address, a.is_change, a.index);
    if (a.addr_type == AddressKind::p2pq) (a.is_change ? pq_change : pq_receive)++;
    if (a.addr_type == AddressKind::p2pkh && a.index >= 10 && !a.is_change)
      legacy_tail.emplace_back(a.address, false, a.index);
  }
  ASSERT_EQ(segwit.size(), 7u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<2>(segwit[i]), 10 + i);  // receive 10..14
  EXPECT_EQ(std::get<2>(segwit[5]), 3u);                                     // change 3, 4
  EXPECT_TRUE(std::get<1>(segwit[6]));
  EXPECT_TRUE(console().contains("New SegWit address: " + QString::fromStdString(std::get<0>(segwit[4]))));
  ASSERT_EQ(legacy_tail.size(), 1u);
  EXPECT_EQ(std::get<2>(legacy_tail[0]), 15u);
  EXPECT_EQ(pq_receive, 6u);
  EXPECT_EQ(pq_change, 2u);
  if (!qEnvironmentVariableIsEmpty("ZUT_TEST_KEEP")) std::printf("kept %s\n", path.c_str());
}

// The library disappears between the refresh and the choice: the wallet's error, nothing made.
TEST_F(Addresses, FailedCreationShowsTheError) {
  use_pq_library(true);
  open(ZUTWallet::from_mnemonic(PHRASE));
  at_height(50'000);
  use_pq_library(false);
  Boxes boxes;
  MenuWatch menu("+ PQ  zut1z...");
  w->wallet_page()->addresses()->new_button()->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(boxes.seen[0].title, "Error");
  EXPECT_TRUE(boxes.seen[0].text.contains("ML-DSA-44")) << boxes.seen[0].text.toStdString();
  EXPECT_EQ(w->wallet()->address_count(), 13u);
  EXPECT_FALSE(file_written());
}

TEST_F(Addresses, EveryRefusalOfADeletion) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->_generate_segwit_addresses(1, false);
  wallet->_generate_segwit_addresses(1, true);
  const auto book = wallet->addresses();
  FakeElectrumServer server;
  Chain chain;
  {
    std::lock_guard lk(chain.mu);
    chain.balance[book[0].scripthash] = {{"confirmed", 2 * COIN}, {"unconfirmed", 0}};
    chain.unspent[book[0].scripthash] = Json::array({coin('a', 2 * COIN, 90)});
    chain.balance[book[1].scripthash] = {{"confirmed", 0}, {"unconfirmed", COIN / 2}};
    chain.unspent[book[1].scripthash] = Json::array({coin('b', COIN / 2, 0)});
    chain.history[book[1].scripthash] = Json::array({{{"tx_hash", std::string(64, 'b')}, {"height", 0}}});
    // Received and spent everything.
    chain.history[book[2].scripthash] = Json::array({{{"tx_hash", std::string(64, 'c')}, {"height", 80}}});
    // Confirmed coins on their way out: a zero total, still not unused.
    chain.balance[book[3].scripthash] = {{"confirmed", COIN}, {"unconfirmed", -COIN}};
    chain.history[book[3].scripthash] = Json::array({{{"tx_hash", std::string(64, 'd')}, {"height", 80}}});
    // An output the balance does not show yet.
    chain.unspent[book[4].scripthash] = Json::array({coin('e', 7, 0)});
    // Never read in full: both passes fail for it.
    chain.failing.insert(book[5].scripthash);
  }
  // The next legacy address, made by "+" after the synchronisations: the server fails its
  // reading, so it has not answered for it in this run.
  const AddressInfo next = [] {
    auto twin = ZUTWallet::from_mnemonic(PHRASE);
    twin->_generate_segwit_addresses(1, false);
    twin->_generate_segwit_addresses(1, true);
    return *twin->get_address_info(twin->new_address(AddressKind::p2pkh));
  }();
  const std::string unsynced = next.address;
  chain.failing.insert(next.scripthash);
  chain.serve(server);
  open(std::move(wallet), &server);
  wait_synced();
  w->wallet_page()->addresses()->_set_addr_filter(AddressKind::p2pkh);
  w->wallet_page()->addresses()->new_button()->click();
  ASSERT_EQ(of_kind("p2pkh").back().address, unsynced);
  ASSERT_TRUE(wait_for([&] { return w->wallet_page()->addresses()->checking().empty(); }));
  w->wallet_page()->addresses()->_set_addr_filter(std::nullopt);

  const QString funds_tail =
      " ZUT).\n\nOnly unused addresses (zero balance and no history) can be deleted, to prevent loss of coins.";
  const QString funds = "This address holds funds or has transaction history (";
  struct Case {
    std::string address;  // empty: nothing selected
    const char* title;
    QString text;
  };
  const Case cases[] = {
      {"", "No selection", "Select an address in the list to delete."},
      {book[0].address, "Cannot delete", funds + "2.00000000" + funds_tail},
      {book[1].address, "Cannot delete", funds + "0.50000000" + funds_tail},
      {book[2].address, "Cannot delete", funds + "0.00000000" + funds_tail},
      {book[3].address, "Cannot delete", funds + "0.00000000" + funds_tail},
      {book[4].address, "Cannot delete", funds + "0.00000000" + funds_tail},
      {book[13].address, "Cannot delete",
       "This is the only receiving address of its type.\nCreate another one first if you want to remove this."},
      {unsynced, "Cannot delete", ""},
      {book[5].address, "Cannot delete", ""},
  };
  const size_t count = w->wallet()->address_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.address.empty())
      w->wallet_page()->addresses()->table()->clearSelection();
    else
      select(c.address);
    Boxes boxes;
    boxes.answers = {QMessageBox::Yes};  // never asked
    w->wallet_page()->addresses()->delete_button()->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].icon, c.address.empty() ? QMessageBox::Information : QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].title, c.title);
    if (!c.text.isEmpty()) {
      EXPECT_EQ(boxes.seen[0].text, c.text);
    } else {
      EXPECT_TRUE(boxes.seen[0].text.contains("not known yet")) << boxes.seen[0].text.toStdString();
      EXPECT_TRUE(boxes.seen[0].text.contains("synchronisation"));
    }
    EXPECT_EQ(w->wallet()->address_count(), count);
  }
  EXPECT_FALSE(console().contains("Deleted "));
}

// Before the first connection nothing is known about any address: even an ordinary empty
// change address, or a post-quantum one, is kept.
TEST_F(Addresses, NothingIsDeletedBeforeTheServerAnswered) {
  use_pq_library(true);
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->new_address(AddressKind::p2pq);
  wallet->save(path, PASSWORD);  // post-quantum keys are listed once on disk
  const std::string saved = file_bytes();
  open(std::move(wallet));  // no server: never connects
  for (const auto& a : {of_kind("p2pkh")[5], of_kind("p2pkh")[12], of_kind("p2pq")[0], of_kind("p2pq")[6]}) {
    SCOPED_TRACE(a.address);
    select(a.address);
    Boxes boxes;
    boxes.answers = {QMessageBox::Yes};
    w->wallet_page()->addresses()->delete_button()->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Cannot delete");
    EXPECT_TRUE(boxes.seen[0].text.contains("not known yet"));
  }
  EXPECT_EQ(w->wallet()->address_count(), 20u);
  w->wait_for_saves();
  EXPECT_EQ(file_bytes(), saved);
}

// The last SegWit change address goes after the question; No and Escape change nothing.
TEST_F(Addresses, ChangeAddressAfterTheQuestion) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->_generate_segwit_addresses(1, false);
  wallet->_generate_segwit_addresses(1, true);
  const AddressInfo change = wallet->addresses().back();
  ASSERT_TRUE(change.is_change);
  FakeElectrumServer server;
  Chain chain;
  chain.serve(server);
  open(std::move(wallet), &server);
  wait_synced();

  for (auto answer : {QMessageBox::No, QMessageBox::NoButton}) {
    select(change.address);
    Boxes boxes;
    boxes.answers = {answer};
    w->wallet_page()->addresses()->delete_button()->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Question);
    EXPECT_EQ(boxes.seen[0].title, "Delete address");
    EXPECT_EQ(boxes.seen[0].text, "Delete this SegWit address?\n\n" + QString::fromStdString(change.address));
    EXPECT_EQ(boxes.seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes.seen[0].default_button, QMessageBox::No);
    EXPECT_TRUE(w->wallet()->is_mine(change.address));
    EXPECT_FALSE(file_written());
  }
  EXPECT_FALSE(console().contains("Deleted "));

  select(change.address);
  Boxes boxes;
  boxes.answers = {QMessageBox::Yes};
  w->wallet_page()->addresses()->delete_button()->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_FALSE(w->wallet()->is_mine(change.address));
  EXPECT_TRUE(console().contains("Deleted SegWit address: " + QString::fromStdString(change.address)));
  EXPECT_TRUE(w->wallet_page()->console()->toHtml().contains("#f6ad55"));
  EXPECT_EQ(std::ranges::count(shown(), change.address), 0);
  EXPECT_EQ(w->wallet_page()->addresses()->row_count(), 14);
  ASSERT_TRUE(file_written());
  EXPECT_FALSE(ZUTWallet::load(path, PASSWORD)->is_mine(change.address));
}

TEST_F(Addresses, PostQuantumKeyLeavesTheFile) {
  use_pq_library(true);
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->new_address(AddressKind::p2pq);
  wallet->save(path, PASSWORD);
  FakeElectrumServer server;
  Chain chain;
  chain.serve(server);
  open(std::move(wallet), &server);
  wait_synced();
  const AddressInfo pq = of_kind("p2pq")[0];
  {
    auto before = ZUTWallet::load(path, PASSWORD);
    ASSERT_EQ(before->get_address_info(pq.address)->privkey, pq.privkey);
  }

  select(pq.address);
  Boxes boxes;
  boxes.answers = {QMessageBox::Yes};
  w->wallet_page()->addresses()->delete_button()->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, "Delete this PQ address?\n\n" + QString::fromStdString(pq.address) +
                                    "\n\n⚠ The post-quantum private key will be erased permanently — it cannot be "
                                    "recovered from the seed.");
  EXPECT_EQ(boxes.seen[0].default_button, QMessageBox::No);
  EXPECT_TRUE(console().contains("Deleted PQ address: " + QString::fromStdString(pq.address)));

  w->wait_for_saves();
  auto after = ZUTWallet::load(path, PASSWORD);
  EXPECT_EQ(after->address_count(), 19u);
  for (const auto& a : after->addresses()) EXPECT_NE(a.privkey, pq.privkey);
  EXPECT_EQ(after->get_address_info(of_kind("p2pq")[0].address)->privkey, of_kind("p2pq")[0].privkey);
}

// The pass reading an address is held at the server while the user deletes it; its answers,
// which now carry a coin, must not bring anything of the address back.
TEST_F(Addresses, DeletionDuringASynchronisationLeavesNoTrace) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const AddressInfo target = wallet->addresses()[10];  // legacy change index 0
  ASSERT_TRUE(target.is_change);

  // Holds the server's answer to the target's balance request until opened.
  Gate gate;
  Chain chain;
  FakeElectrumServer server;
  Opener opener{gate};  // after the server: opens the gate before the server's thread is joined
  chain.before = [&gate, sh = target.scripthash](const std::string& method, const std::string& arg) {
    if (method == "blockchain.scripthash.get_balance" && arg == sh) gate.pass();
  };
  chain.serve(server);
  open(std::move(wallet), &server);
  wait_synced();
  ASSERT_TRUE(w->wallet()->_subscribed().count(target.scripthash));
  const auto history_before = w->wallet()->_get_history_for_sh(target.scripthash);
  const auto subscribed_before = w->wallet()->_subscribed();

  // A coin arrives; the next pass is held while it reads the target.
  {
    std::lock_guard lk(chain.mu);
    chain.balance[target.scripthash] = {{"confirmed", COIN}, {"unconfirmed", 0}};
    chain.unspent[target.scripthash] = Json::array({coin('f', COIN, 95)});
    chain.history[target.scripthash] = Json::array({{{"tx_hash", std::string(64, 'f')}, {"height", 95}}});
  }
  gate.arm();
  w->bridge().sync_wallet();
  ASSERT_TRUE(wait_for([&] { return gate.was_reached(); }));

  select(target.address);
  Boxes boxes;
  boxes.answers = {QMessageBox::Yes};
  w->wallet_page()->addresses()->delete_button()->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  ASSERT_FALSE(w->wallet()->is_mine(target.address));
  gate.open();
  ASSERT_TRUE(wait_for([&] { return console().count("Sync done") >= 3; })) << console().toStdString();

  EXPECT_EQ(w->wallet()->balances().count(target.scripthash), 0u);
  EXPECT_EQ(w->wallet()->balance_confirmed(), 0);
  EXPECT_EQ(w->wallet()->utxo_count(), 0u);
  EXPECT_EQ(w->wallet()->_get_history_for_sh(target.scripthash).size(), history_before.size());
  EXPECT_EQ(w->wallet()->_subscribed(), subscribed_before);
  EXPECT_FALSE(w->wallet()->_is_synced(target.scripthash));
  EXPECT_FALSE(w->wallet()->is_mine(target.address));
  ASSERT_TRUE(file_written());
  EXPECT_FALSE(ZUTWallet::load(path, PASSWORD)->is_mine(target.address));
}

// "+" asks the server about everything it made at once (the first SegWit or PQ address makes a
// batch of both chains; a PQ one only once the file holds its key): without a block or another
// synchronisation, the new address can go again with "−".
TEST_F(Addresses, NewAddressesAreReadAtOnceAndCanBeDeleted) {
  use_pq_library(true);
  const std::pair<AddressKind, size_t> cases[] = {{AddressKind::p2pkh, 1},
                                                  {AddressKind::p2wpkh, 7},
                                                  {AddressKind::p2pq, 7}};
  for (const auto& [kind, count] : cases) {
    SCOPED_TRACE(std::string(kind_name(kind)));
    std::filesystem::remove(path);
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    ZUTWallet* book = wallet.get();  // outlives the server of this round
    FakeElectrumServer server;
    Chain chain;
    std::atomic<int> asked_before_saved{0};  // post-quantum histories asked for too early
    chain.before = [&asked_before_saved, book](const std::string& method, const std::string& sh) {
      if (method != "blockchain.scripthash.get_history") return;
      const auto address = book->_address_of_scripthash(sh);
      const auto info = address ? book->get_address_info(*address) : std::nullopt;
      if (info && info->addr_type == AddressKind::p2pq && !book->is_on_disk(*address)) ++asked_before_saved;
    };
    chain.serve(server);
    open(std::move(wallet), &server);
    wait_synced();
    at_height(50'000);
    w->wallet_page()->addresses()->_set_addr_filter(kind);
    std::set<std::string> before;
    for (const auto& a : w->wallet()->addresses()) before.insert(a.address);

    w->wallet_page()->addresses()->new_button()->click();
    std::vector<AddressInfo> made;
    for (const auto& a : w->wallet()->addresses())
      if (!before.count(a.address)) made.push_back(a);
    ASSERT_EQ(made.size(), count);
    ASSERT_TRUE(wait_for([&] {
      for (const auto& a : made)
        if (!w->wallet()->_is_synced(a.scripthash)) return false;
      return w->wallet_page()->addresses()->checking().empty() && console().contains("New ");
    })) << console().toStdString();
    EXPECT_EQ(console().count("Sync done"), 2);
    EXPECT_FALSE(console().contains("New block"));
    EXPECT_EQ(asked_before_saved.load(), 0);
    const auto subscribed = w->wallet()->_subscribed();
    for (const auto& a : made) EXPECT_TRUE(subscribed.count(a.scripthash)) << a.address;

    const std::string last = made[count == 1 ? 0 : 4].address;  // the last receiving one
    ASSERT_FALSE(made[count == 1 ? 0 : 4].is_change);
    select(last);
    Boxes boxes;
    boxes.answers = {QMessageBox::Yes};
    w->wallet_page()->addresses()->delete_button()->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Delete address");
    EXPECT_FALSE(w->wallet()->is_mine(last));
  }
}

// While the server's answer about a new address is on its way, "−" says it is being checked;
// once the answer is in, the address goes. Without a connection the reading fails at once and
// "−" says the history is not known yet.
TEST_F(Addresses, DeletingANewAddressWaitsForTheServersAnswer) {
  const AddressInfo next = [] {
    auto twin = ZUTWallet::from_mnemonic(PHRASE);
    return *twin->get_address_info(twin->new_address(AddressKind::p2pkh));
  }();
  Gate gate;  // holds the server's answer to the new address's history
  Chain chain;
  auto server = std::make_unique<FakeElectrumServer>();
  Opener opener{gate};
  chain.before = [&gate, sh = next.scripthash](const std::string& method, const std::string& arg) {
    if (method == "blockchain.scripthash.get_history" && arg == sh) gate.pass();
  };
  chain.serve(*server);
  open(ZUTWallet::from_mnemonic(PHRASE), server.get());
  wait_synced();
  w->wallet_page()->addresses()->_set_addr_filter(AddressKind::p2pkh);
  auto refusal = [&](const std::string& address) {
    select(address);
    Boxes boxes;
    boxes.answers = {QMessageBox::Yes};  // never asked
    w->wallet_page()->addresses()->delete_button()->click();
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(w->wallet()->is_mine(address));
    if (boxes.seen.empty()) return Box{};
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].title, "Cannot delete");
    return boxes.seen[0];
  };

  gate.arm();
  w->wallet_page()->addresses()->new_button()->click();
  ASSERT_EQ(of_kind("p2pkh").back().address, next.address);
  ASSERT_TRUE(wait_for([&] { return gate.was_reached(); }));
  EXPECT_EQ(w->conn_label()->text(), "● Connected");
  EXPECT_EQ(refusal(next.address).text, "Checking this address with the server…");

  gate.open();
  ASSERT_TRUE(wait_for([&] { return w->wallet_page()->addresses()->checking().empty(); }));
  EXPECT_TRUE(w->wallet()->_is_synced(next.scripthash));
  {
    select(next.address);
    Boxes boxes;
    boxes.answers = {QMessageBox::Yes};
    w->wallet_page()->addresses()->delete_button()->click();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Delete address");
    EXPECT_FALSE(w->wallet()->is_mine(next.address));
  }
  EXPECT_EQ(console().count("Sync done"), 2);

  server.reset();
  ASSERT_TRUE(wait_for([&] { return w->conn_label()->text() != "● Connected"; }));
  w->wallet_page()->addresses()->new_button()->click();
  const std::string offline = of_kind("p2pkh").back().address;
  ASSERT_NE(offline, next.address);
  ASSERT_TRUE(wait_for([&] { return w->wallet_page()->addresses()->checking().empty(); }));
  const QString text = refusal(offline).text;
  EXPECT_TRUE(text.contains("not known yet")) << text.toStdString();
}

// A post-quantum key cannot come back from the phrase: its address is shown (table row and
// console line together) only once the write that holds it has finished.
TEST_F(Addresses, PostQuantumAddressIsShownOnceItsSaveIsDone) {
  use_pq_library(true);
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  wallet->save(path, PASSWORD);
  open(std::move(wallet));
  at_height(50'000);
  w->wallet_page()->addresses()->_set_addr_filter(AddressKind::p2pq);

  std::atomic<bool> entered{false}, release{false};
  ZUTWallet::_save_hook = [&](uint64_t) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  struct Unhook {
    std::atomic<bool>& release;
    ZUTWalletWindow& window;
    ~Unhook() {
      release = true;
      window.wait_for_saves();
      ZUTWallet::_save_hook = nullptr;
    }
  } unhook{release, *w};

  w->wallet_page()->addresses()->new_button()->click();
  ASSERT_TRUE(wait_for([&] { return entered.load(); }));
  // Made in memory, held at the write: nothing of it is shown, not even after a full rebuild.
  ASSERT_EQ(of_kind("p2pq").size(), 7u);
  const std::string address = of_kind("p2pq")[4].address;  // the batch's last receiving one
  w->figures().refresh(*w->wallet(), w->bridge().session.history, w->bridge().chain_height(), true);
  EXPECT_EQ(w->wallet_page()->addresses()->row_count(), 0);
  EXPECT_FALSE(console().contains("New PQ address"));

  release = true;
  bool apart = false;
  ASSERT_TRUE(wait_for([&] {
    const bool line = console().contains("New PQ address: " + QString::fromStdString(address));
    const bool rows = w->wallet_page()->addresses()->row_count() == 7;
    apart = apart || line != rows;
    return line && rows;
  })) << console().toStdString();
  EXPECT_FALSE(apart);
  EXPECT_TRUE(w->unsaved_bar()->isHidden());
  EXPECT_EQ(ZUTWallet::load(path, PASSWORD)->get_address_info(address)->privkey,
            w->wallet()->get_address_info(address)->privkey);
}

// The file a backup tool hard-linked, or one replaced by a copy: every write is refused. "+" → PQ
// then keeps nothing, says why, warns in the status bar and offers another file; once the wallet
// has one, new keys land there.
TEST_F(Addresses, UnwritableFileDropsTheNewKeyAndSaveAsGivesItAHome) {
  namespace fs = std::filesystem;
  use_pq_library(true);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* reason;
    bool from_box;  // "Save the wallet as…" from the error box, else later from the status bar
    size_t saved;   // post-quantum addresses the file holds already
  };
  // Without any yet, "+" makes a batch of both chains, and all of it goes.
  const Case cases[] = {
      {"second hard link", [](const std::string& p) { fs::create_hard_link(p, p + ".backup"); },
       "Wallet file has more than one hard link", true, 7},
      {"replaced by a copy",
       [](const std::string& p) {
         fs::copy_file(p, p + ".copy");
         fs::rename(p + ".copy", p);
       },
       "Wallet file was changed by another program", false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.filePath(QString("w%1.zutw").arg(++n)).toStdString();
    const QString moved = dir.filePath(QString("moved%1.zutw").arg(n));
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    if (c.saved) wallet->new_address(AddressKind::p2pq);  // keys on disk stay whatever happens
    wallet->save(path, PASSWORD);
    open(std::move(wallet), nullptr, WalletLock::acquire(path));
    at_height(50'000);
    w->wallet_page()->addresses()->_set_addr_filter(AddressKind::p2pq);
    ASSERT_EQ(w->wallet_page()->addresses()->row_count(), int(c.saved));
    c.spoil(path);

    Box box;
    QString title;
    bool checked = false;
    auto meanwhile = [&] {
      // Dropped before the box shows: neither the wallet nor the table has it.
      EXPECT_EQ(of_kind("p2pq").size(), c.saved);
      EXPECT_EQ(w->wallet_page()->addresses()->row_count(), int(c.saved));
      EXPECT_FALSE(console().contains("New PQ address"));
      EXPECT_FALSE(w->unsaved_bar()->isHidden());
      EXPECT_TRUE(w->unsaved_label()->text().contains("cannot be written")) << w->unsaved_label()->text().toStdString();
      checked = true;
    };
    std::deque<Modals::Step> steps{press(&box, c.from_box ? "Save the wallet as…" : "OK", meanwhile)};
    if (c.from_box) steps.push_back(choose_file(moved, &title));
    Modals modals(std::move(steps));
    w->wallet_page()->addresses()->new_button()->click();
    ASSERT_TRUE(wait_for([&] { return modals.done(); }));
    EXPECT_TRUE(checked);
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.contains(c.reason)) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains("recovery phrase")) << box.text.toStdString();
    EXPECT_EQ(modals.unexpected, 0);

    if (!c.from_box) {
      // The warning stays, and so does the way out.
      EXPECT_FALSE(w->unsaved_bar()->isHidden());
      EXPECT_EQ(w->file_path(), QString::fromStdString(path));
      Modals later({choose_file(moved, &title)});
      w->save_as_button()->click();
      ASSERT_TRUE(wait_for([&] { return later.done(); }));
      EXPECT_EQ(later.unexpected, 0);
    }
    EXPECT_EQ(title, "Save the wallet as");
    EXPECT_EQ(w->file_path(), moved);
    EXPECT_TRUE(w->unsaved_bar()->isHidden());
    EXPECT_TRUE(console().contains("Wallet saved as " + moved)) << console().toStdString();
    // The one-writer lock moved with the file.
    EXPECT_THROW(WalletLock::acquire(moved.toStdString()), InvalidValue);
    EXPECT_NO_THROW(WalletLock::acquire(path));

    Boxes none;
    w->wallet_page()->addresses()->new_button()->click();
    ASSERT_TRUE(wait_for([&] { return console().contains("New PQ address: "); })) << console().toStdString();
    EXPECT_TRUE(none.seen.empty());
    const size_t now = c.saved ? c.saved + 1 : 7;
    ASSERT_EQ(of_kind("p2pq").size(), now);
    const AddressInfo made = c.saved ? of_kind("p2pq").back() : of_kind("p2pq")[4];  // the last receiving one
    EXPECT_TRUE(console().contains("New PQ address: " + QString::fromStdString(made.address)));
    EXPECT_EQ(w->wallet_page()->addresses()->row_count(), int(now));
    EXPECT_EQ(std::ranges::count(shown(), made.address), 1);
    w->wait_for_saves();
    auto reread = ZUTWallet::load(moved.toStdString(), PASSWORD);
    ASSERT_TRUE(reread->get_address_info(made.address));
    EXPECT_EQ(reread->get_address_info(made.address)->privkey, made.privkey);
    EXPECT_EQ(reread->address_count(), 13u + now);
    EXPECT_FALSE(ZUTWallet::load(path, PASSWORD)->is_mine(made.address));
    w.reset();
  }
}

int main(int argc, char** argv) {
  // A window without a test server of its own stays offline: nobody listens on port 1.
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
