// The window driven with the keyboard alone, offscreen: every flow of the welcome page and the
// wallet page by key events only, plus what a new user sees in the first minute (block label,
// no server, a pass with errors, a location that cannot be written). Modal widgets are answered
// by polling for them; each step types into the widget that has the focus, never a field named
// by the test.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <unistd.h>

#include "core/crypto.h"
#include "core/transaction.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "gui/dialogs/receive_dialog.h"
#include "gui/dialogs/secrets.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/dialogs/setup_dialogs.h"
#include "gui/theme.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace zut;
using zut::test::FakeElectrumServer;
using zut::test::FakeReply;
using zut::test::wait_for;

namespace {

using zut::test::PHRASE;
const QString PASSWORD = "keyboard only password";
const std::string RECIPIENT = "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh";

// The widget that receives the next key: the focus of the active modal, else of the window.
QWidget* focused(QWidget* top) {
  QWidget* f = top ? top->focusWidget() : nullptr;
  return f ? f : top;
}

void key(QWidget* top, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QTest::keyClick(focused(top), k, mods);
}

void type(QWidget* top, const QString& text) { QTest::keyClicks(focused(top), text); }

// Replaces the text of the focused field, as Ctrl+A and typing would.
void retype(QWidget* top, const QString& text) {
  key(top, Qt::Key_A, Qt::ControlModifier);
  type(top, text);
}

// With ZUT_TEST_SHOTS set, saves what `w` shows to NAME.png in that folder, for a look by eye.
void shot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("ZUT_TEST_SHOTS");
  if (dir.isEmpty()) return;
  QDir().mkpath(QString::fromUtf8(dir));
  QApplication::processEvents();  // pending layouts first
  w->grab().save(QString("%1/%2.png").arg(QString::fromUtf8(dir), name));
}

struct Box {
  QMessageBox::Icon icon;
  QString title;
  QString text;
};

// Runs a scripted step on each modal widget as it appears. Message boxes without a step of
// their own are recorded and closed with Return (their default button). A step receives the
// modal and may use keys only.
class Modals {
 public:
  Modals() {
    if (QWidget* open = QApplication::activeModalWidget()) _handled.emplace_back(open);
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  ~Modals() {
    _timer.stop();
    EXPECT_TRUE(steps.empty()) << steps.size() << " scripted modal(s) never appeared";
  }
  // `boxes_too`: the step also takes message boxes (for a question, or to read one).
  Modals& then(std::function<void(QWidget*)> step, bool boxes_too = false) {
    steps.push_back({std::move(step), boxes_too});
    return *this;
  }

  std::vector<Box> boxes;
  struct Step {
    std::function<void(QWidget*)> fn;
    bool boxes_too;
  };
  std::deque<Step> steps;

 private:
  void _poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    for (const auto& h : _handled)
      if (h == w) return;
    _handled.emplace_back(w);
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box) boxes.push_back({box->icon(), box->windowTitle(), box->text()});
    if (box && (steps.empty() || !steps.front().boxes_too)) {
      QPointer<QWidget> target(w);
      QTimer::singleShot(0, [target] {
        if (target) key(target, Qt::Key_Return);
      });
      return;
    }
    if (steps.empty()) {
      ADD_FAILURE() << "unexpected modal: " << w->windowTitle().toStdString();
      QPointer<QWidget> target(w);
      QTimer::singleShot(0, [target] {
        if (target) key(target, Qt::Key_Escape);
      });
      return;
    }
    auto step = std::move(steps.front().fn);
    steps.pop_front();
    QPointer<QWidget> target(w);
    QTimer::singleShot(0, [step, target] {
      if (target) step(target);
    });
  }

  QTimer _timer;
  std::vector<QPointer<QWidget>> _handled;
};

// The file dialog: its name field has the focus; type the path and press Return. An empty path
// presses Escape.
std::function<void(QWidget*)> file_by_keys(QString path, QString* title = nullptr) {
  return [=](QWidget* w) {
    ASSERT_NE(qobject_cast<QFileDialog*>(w), nullptr) << w->windowTitle().toStdString();
    if (title) *title = w->windowTitle();
    if (path.isEmpty()) return key(w, Qt::Key_Escape);
    EXPECT_NE(qobject_cast<QLineEdit*>(focused(w)), nullptr);
    retype(w, path);
    key(w, Qt::Key_Return);
  };
}

// The new-wallet dialog: password, its reveal by PASSWORD_TOGGLE_KEYS, Tab straight to the
// confirmation (the reveal button is out of the Tab chain), Return.
std::function<void(QWidget*)> new_wallet_by_keys(QString password) {
  return [=](QWidget* w) {
    auto* d = qobject_cast<NewWalletDialog*>(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(focused(d), d->pass1);
    type(d, password);
    key(d, Qt::Key_V, Qt::AltModifier);
    EXPECT_EQ(d->pass1->echoMode(), QLineEdit::Normal);
    key(d, Qt::Key_V, Qt::AltModifier);
    EXPECT_EQ(d->pass1->echoMode(), QLineEdit::Password);
    EXPECT_EQ(focused(d), d->pass1);
    key(d, Qt::Key_Tab);
    EXPECT_EQ(focused(d), d->pass2);
    type(d, password);
    shot(d, "new-wallet");
    key(d, Qt::Key_Return);
  };
}

// Reads the phrase out of the recovery-phrase box and closes it with Return.
std::function<void(QWidget*)> read_phrase(QString* phrase) {
  return [=](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Your Recovery Phrase");
    *phrase = QRegularExpression("<tt[^>]*>([^<]*)</tt>").match(box->text()).captured(1);
    key(box, Qt::Key_Return);
  };
}

QStringList wallet_files() { return QDir(WALLETS_DIR).entryList(QDir::Files); }

std::string first_address_of(const std::string& phrase) {
  return ZUTWallet::from_mnemonic(phrase)->get_receive_address();
}

// A shortcut of the window. The offscreen platform does not give the window back its activation
// when a dialog closes, as a window manager does.
void shortcut(QWidget& window, Qt::Key k) {
  QApplication::setActiveWindow(&window);
  key(&window, k, Qt::ControlModifier);
}

// A window shown and active, as a user starts it.
std::unique_ptr<ZUTWalletWindow> shown_window() {
  auto w = std::make_unique<ZUTWalletWindow>();
  w->show();
  QApplication::setActiveWindow(w.get());
  return w;
}

// Presses the welcome page's n-th button (0 create, 1 restore, 2 open) by Tab and Return.
void press_welcome(ZUTWalletWindow& w, int n) {
  EXPECT_EQ(focused(&w)->objectName(), "btnPrimary");
  shot(&w, "welcome");
  for (int i = 0; i < n; ++i) key(&w, Qt::Key_Tab);
  key(&w, Qt::Key_Return);
}

Json coin(const std::string& txid, int64_t value, int64_t height) {
  return {{"tx_hash", txid}, {"tx_pos", 0}, {"value", value}, {"height", height}};
}

// One coin of 3 ZUT on the phrase's first address, tip 60,011.
Json funded_scenario() {
  const std::string address = first_address_of(PHRASE);
  const auto funding = zut::test::funding_tx(address, 3 * COIN);
  const std::string& txid = funding.txid;
  return {{"tip", {{"height", 60011}, {"hex", std::string(160, '0')}}},
          {"addresses",
           {{address,
             {{"balance", {{"confirmed", 3 * COIN}, {"unconfirmed", 0}}},
              {"unspent", Json::array({coin(txid, 3 * COIN, 60000)})},
              {"history", Json::array({{{"tx_hash", txid}, {"height", 60000}}})}}}}},
          {"transactions",
           {{txid,
             {{"raw", funding.hex},
              {"verbose", {{"txid", txid}, {"vin", Json::array({{{"txid", std::string(64, '1')}}})}}}}}}}};
}

class Keyboard : public ::testing::Test {
 protected:
  void TearDown() override {
    w.reset();  // waits for the window's saves
    for (const QString& f : wallet_files()) QFile::remove(QDir(WALLETS_DIR).filePath(f));
  }

  // Opens the phrase's wallet on the wallet page, connected to `server` when given.
  void _open_wallet(FakeElectrumServer* server) {
    w = shown_window();
    w->bridge().servers = {{"127.0.0.1", server ? server->port() : uint16_t(1), false}};
    w->set_wallet(ZUTWallet::from_mnemonic(PHRASE));
    w->use_file(dir.filePath("w.zutw"), PASSWORD);
    w->store()->save();
    w->_show_wallet();
  }
  QString console() const { return w->wallet_page()->console()->toPlainText(); }
  void wait_synced(int passes = 2) {
    ASSERT_TRUE(wait_for([&] { return console().count("Sync done") >= passes; })) << console().toStdString();
  }

  QTemporaryDir dir;
  std::unique_ptr<ZUTWalletWindow> w;
};

}  // namespace

// ---- The welcome page's three flows ----

TEST_F(Keyboard, CreateWithKeysOnly) {
  w = shown_window();
  const QString path = dir.filePath("created.zutw");
  QString phrase;
  {
    Modals modals;
    modals.then(new_wallet_by_keys(PASSWORD)).then(read_phrase(&phrase), true).then(file_by_keys(path));
    press_welcome(*w, 0);
  }
  ASSERT_EQ(w->stack()->currentWidget(), w->wallet_page());
  EXPECT_EQ(focused(w.get()), w->wallet_page()->card()->send_button());
  w->wait_for_saves();
  ASSERT_TRUE(QFile::exists(path));
  EXPECT_EQ(ZUTWallet::load(path.toStdString(), PASSWORD.toStdString())->get_receive_address(),
            first_address_of(phrase.toStdString()));
}

TEST_F(Keyboard, RestoreWithKeysOnlyAndItsTabOrder) {
  w = shown_window();
  const QString path = dir.filePath("restored.zutw");
  {
    Modals modals;
    modals
        .then([&](QWidget* top) {
          auto* d = qobject_cast<RestoreWalletDialog*>(top);
          ASSERT_NE(d, nullptr);
          ASSERT_EQ(focused(d), d->seed_edit);
          type(d, QString::fromStdString(PHRASE));
          key(d, Qt::Key_Tab);  // the phrase field passes Tab on
          EXPECT_EQ(d->seed_edit->toPlainText(), QString::fromStdString(PHRASE));
          ASSERT_EQ(focused(d), d->pass_edit);
          type(d, PASSWORD);
          // Forward to the buttons, then back: Tab passes the reveal button by both ways.
          key(d, Qt::Key_Tab);
          EXPECT_EQ(focused(d), d->buttons->button(QDialogButtonBox::Ok));
          key(d, Qt::Key_Tab, Qt::ShiftModifier);
          EXPECT_EQ(focused(d), d->pass_edit);
          key(d, Qt::Key_Tab, Qt::ShiftModifier);
          EXPECT_EQ(focused(d), d->seed_edit);
          key(d, Qt::Key_Tab);
          key(d, Qt::Key_Tab);
          ASSERT_EQ(focused(d), d->buttons->button(QDialogButtonBox::Ok));
          key(d, Qt::Key_Return);
        })
        .then(file_by_keys(path));
    press_welcome(*w, 1);
  }
  ASSERT_EQ(w->stack()->currentWidget(), w->wallet_page());
  ASSERT_TRUE(QFile::exists(path));
  EXPECT_EQ(ZUTWallet::load(path.toStdString(), PASSWORD.toStdString())->get_receive_address(),
            first_address_of(PHRASE));
}

TEST_F(Keyboard, OpenWithKeysOnlyNamesTheFileInAWidePrompt) {
  const QString path = dir.filePath("my savings.zutw");
  ZUTWallet::from_mnemonic(PHRASE)->save(path.toStdString(), PASSWORD.toStdString());
  w = shown_window();
  QString title;
  {
    Modals modals;
    modals.then(file_by_keys(path, &title)).then([&](QWidget* top) {
      EXPECT_EQ(top->windowTitle(), "Password");
      EXPECT_GE(top->width(), 360);
      QStringList texts;
      for (auto* label : top->findChildren<QLabel*>()) texts << label->text();
      EXPECT_TRUE(texts.contains("Enter wallet password:")) << texts.join('|').toStdString();
      EXPECT_TRUE(texts.contains("my savings.zutw")) << texts.join('|').toStdString();
      auto* edit = qobject_cast<QLineEdit*>(focused(top));
      ASSERT_NE(edit, nullptr);
      EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
      // Room for a long password: 40 characters fit without scrolling.
      EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance(QString(40, QChar(0x2022))) / 2);
      type(top, PASSWORD);
      shot(top, "password-prompt");
      key(top, Qt::Key_Return);
    });
    press_welcome(*w, 2);
  }
  EXPECT_EQ(title, "Open Wallet");
  ASSERT_NE(w->wallet(), nullptr);
  EXPECT_EQ(w->file_path(), path);
  EXPECT_EQ(w->stack()->currentWidget(), w->wallet_page());
}

// ---- A location that cannot be written ----

TEST_F(Keyboard, UnwritableLocationIsOfferedAgainWithTheSameWallet) {
  // A regular file where a folder should be stops every user, root included; a read-only
  // folder stops everyone else.
  QFile blocker(dir.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Case {
    QString folder;
    std::error_code cause;
  };
  std::vector<Case> cases = {{blocker.fileName(), std::make_error_code(std::errc::not_a_directory)}};
  if (geteuid() != 0) {
    QDir(dir.path()).mkdir("read-only");
    const QString ro = dir.filePath("read-only");
    QFile::setPermissions(ro, QFile::ReadOwner | QFile::ExeOwner);
    cases.push_back({ro, std::make_error_code(std::errc::permission_denied)});
  }
  for (const auto& c : cases) {
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(c.folder.toStdString() + (cancel ? " then cancel" : " then a good place"));
      w = shown_window();
      const QString bad = c.folder + "/w.zutw";
      const QString good = dir.filePath(cancel ? "never.zutw" : "good.zutw");
      QString phrase;
      QString second_title;
      Modals modals;
      modals.then(new_wallet_by_keys(PASSWORD))
          .then(read_phrase(&phrase), true)
          .then(file_by_keys(bad))
          .then(file_by_keys(cancel ? QString() : good, &second_title));
      // Cancelled: a question before the wallet goes; No is the default, Yes by Tab and Return.
      if (cancel)
        modals.then(
            [](QWidget* top) {
              auto* box = qobject_cast<QMessageBox*>(top);
              ASSERT_NE(box, nullptr);
              EXPECT_EQ(box->windowTitle(), "Discard this new wallet?");
              EXPECT_EQ(focused(box), box->button(QMessageBox::No));
              for (int i = 0; i < 3 && focused(box) != box->button(QMessageBox::Yes); ++i) key(box, Qt::Key_Tab);
              ASSERT_EQ(focused(box), box->button(QMessageBox::Yes));
              key(box, Qt::Key_Return);
            },
            true);
      press_welcome(*w, 0);
      ASSERT_TRUE(wait_for([&] { return modals.steps.empty() && !QApplication::activeModalWidget(); }));

      // The phrase box, then the explanation: folder and cause in plain words (and, cancelled, the
      // question).
      ASSERT_EQ(modals.boxes.size(), cancel ? 3u : 2u);
      const Box& error = modals.boxes[1];
      EXPECT_EQ(error.icon, QMessageBox::Critical);
      EXPECT_EQ(error.title, "Error");
      EXPECT_TRUE(error.text.contains(c.folder)) << error.text.toStdString();
      EXPECT_TRUE(error.text.contains(QString::fromStdString(c.cause.message()))) << error.text.toStdString();
      EXPECT_FALSE(QFile::exists(bad));
      if (cancel) {
        EXPECT_EQ(w->wallet(), nullptr);
        EXPECT_EQ(w->stack()->currentWidget(), w->welcome_page());
        EXPECT_FALSE(QFile::exists(good));
        continue;
      }
      EXPECT_EQ(second_title, "Save Wallet");
      ASSERT_EQ(w->stack()->currentWidget(), w->wallet_page());
      ASSERT_TRUE(QFile::exists(good));
      // The phrase shown before the failure is the phrase of the wallet finally saved.
      EXPECT_EQ(ZUTWallet::load(good.toStdString(), PASSWORD.toStdString())->get_receive_address(),
                first_address_of(phrase.toStdString()));
      w.reset();
      QFile::remove(good);
    }
  }
}

// ---- The wallet page ----

TEST_F(Keyboard, BlockLabelShowsTheTipRightAfterConnecting) {
  FakeElectrumServer server;
  serve_scenario(server, funded_scenario());
  _open_wallet(&server);
  EXPECT_EQ(w->conn_label()->text(), "● Connecting…");
  ASSERT_TRUE(wait_for([&] { return w->conn_label()->text() == "● Connected"; }));
  // No header notification is ever sent: the subscription's answer is all there is.
  ASSERT_TRUE(wait_for([&] { return w->block_label()->text() == "Block: 60,011"; }))
      << w->block_label()->text().toStdString();
  EXPECT_FALSE(console().contains("New block"));
  shot(w.get(), "connected");
}

TEST_F(Keyboard, NoServerReachableIsSaidAndRetried) {
  // A port that nobody listens on, then a server that appears there.
  uint16_t port;
  {
    FakeElectrumServer probe;
    port = probe.port();
  }
  w = shown_window();
  w->bridge().servers = {{"127.0.0.1", port, false}};
  w->bridge().session.net.timers.pause = std::chrono::milliseconds(50);
  w->set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  w->_show_wallet();
  EXPECT_EQ(w->conn_label()->text(), "● Connecting…");
  ASSERT_TRUE(wait_for([&] { return w->conn_label()->text() == "● No server reachable"; }));
  EXPECT_EQ(w->block_label()->text(), "Block: —");
  shot(w.get(), "no-server");
  // Served as it starts listening (a scenario set afterwards could miss the first connection):
  // the server's default tip is 100.
  FakeElectrumServer late(port);
  ASSERT_TRUE(wait_for([&] { return w->conn_label()->text() == "● Connected"; }));
  EXPECT_TRUE(wait_for([&] { return w->block_label()->text() == "Block: 100"; }))
      << w->block_label()->text().toStdString();
}

TEST_F(Keyboard, StatusBarKeepsAPassWithErrorsUntilACleanOne) {
  FakeElectrumServer server;
  std::mutex mu;
  bool failing = true;
  const std::string address = first_address_of(PHRASE);
  const std::string failing_sh = script_to_scripthash(address_to_script(address));
  server.set_handler([&](const std::string& method, const Json& params) -> std::optional<FakeReply> {
    if (method == "blockchain.headers.subscribe")
      return FakeReply::ok({{"height", 60011}, {"hex", std::string(160, '0')}});
    if (method == "blockchain.scripthash.get_history") {
      std::lock_guard lk(mu);
      if (failing && params[0] == failing_sh) return FakeReply::fail({{"code", 1}, {"message", "busy"}});
      return FakeReply::ok(Json::array());
    }
    if (method == "blockchain.scripthash.get_balance") return FakeReply::ok({{"confirmed", 0}, {"unconfirmed", 0}});
    if (method == "blockchain.scripthash.listunspent") return FakeReply::ok(Json::array());
    if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
    return std::nullopt;
  });
  _open_wallet(&server);
  wait_synced(2);
  const QString status = w->status_label()->text();
  EXPECT_TRUE(status.startsWith("Synced with errors: ")) << status.toStdString();
  EXPECT_TRUE(status.contains(QRegularExpression("\\d+ address\\(es\\) failed"))) << status.toStdString();
  shot(w.get(), "synced-with-errors");
  // A transient status falls back to it, not to "Ready".
  w->wallet_page()->addresses()->_copy_address("x");
  EXPECT_EQ(w->status_label()->text(), "Copied: x");
  ASSERT_TRUE(wait_for([&] { return w->status_label()->text() == status; }));

  {
    std::lock_guard lk(mu);
    failing = false;
  }
  w->bridge().sync_wallet();
  wait_synced(3);
  EXPECT_TRUE(w->status_label()->text().startsWith("Sync done: ")) << w->status_label()->text().toStdString();
  w->wallet_page()->addresses()->_copy_address("y");
  ASSERT_TRUE(wait_for([&] { return w->status_label()->text() == "Ready"; }));
}

TEST_F(Keyboard, ShortcutsTabsAndTableFocus) {
  _open_wallet(nullptr);
  auto* tabs = w->wallet_page()->findChild<QTabWidget*>("walletTabs");
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(focused(w.get()), w->wallet_page()->card()->send_button());
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    tabs->setCurrentIndex(0);
    key(w.get(), Qt::Key(Qt::Key_0 + n), Qt::ControlModifier);
    // Ctrl+N picks the N-th tab when there is one; past the last it changes nothing.
    EXPECT_EQ(tabs->currentIndex(), n <= tabs->count() ? n - 1 : 0);
  }
  tabs->setCurrentIndex(0);
  key(w.get(), Qt::Key_L, Qt::ControlModifier);
  EXPECT_EQ(tabs->currentWidget(), w->wallet_page()->console());
  EXPECT_EQ(focused(w.get()), w->wallet_page()->console());

  // Tables and the console are one tab stop each.
  for (QWidget* stop :
       std::initializer_list<QWidget*>{w->wallet_page()->addresses()->table(), w->wallet_page()->coins()->table(),
                                       w->wallet_page()->console()}) {
    for (int i = 0; i < tabs->count(); ++i)
      if (tabs->widget(i) == stop || tabs->widget(i)->isAncestorOf(stop)) tabs->setCurrentIndex(i);
    stop->setFocus();
    key(w.get(), Qt::Key_Tab);
    EXPECT_NE(focused(w.get()), stop) << stop->objectName().toStdString();
    EXPECT_FALSE(stop->isAncestorOf(focused(w.get())));
  }
  EXPECT_EQ(w->wallet_page()->console()->toPlainText().contains('\t'), false);
}

// The Tab stops of a shown dialog, from its first focused widget round to it again.
std::vector<QWidget*> tab_stops(QDialog& d) {
  d.show();
  QApplication::setActiveWindow(&d);
  std::vector<QWidget*> stops;
  QWidget* first = focused(&d);
  for (int i = 0; i < 40; ++i) {
    stops.push_back(focused(&d));
    key(&d, Qt::Key_Tab);
    if (focused(&d) == first) break;
  }
  return stops;
}

// Reading order: a widget below the previous one, or on the same row to its right.
bool reads_before(QWidget* a, QWidget* b, QWidget* top) {
  const QRect ra(a->mapTo(top, QPoint(0, 0)), a->size());
  const QRect rb(b->mapTo(top, QPoint(0, 0)), b->size());
  const bool same_row = rb.top() < ra.bottom() && ra.top() < rb.bottom();
  return same_row ? ra.left() < rb.left() : ra.top() < rb.top();
}

TEST_F(Keyboard, DialogTabOrderFollowsTheLayout) {
  w = shown_window();
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const QString address = QString::fromStdString(wallet->get_receive_address());
  NewWalletDialog created(w.get());
  RestoreWalletDialog restored(w.get());
  SendDialog send(wallet.get(), w.get());
  ReceiveDialog receive(address, *wallet, w.get());
  Transaction tx;
  tx.add_input(TxInput(std::string(64, 'a'), 1));
  tx.add_output(TxOutput::to_address(COIN, wallet->get_receive_address()));
  const TxDetails shown{std::make_shared<const TxView>(read_tx_view(tx.txid(), tx.hex(), wallet->network)),
                        {100, 3, std::nullopt, std::nullopt}};
  TxDetailsDialog details(QString::fromStdString(tx.txid()), shown, std::nullopt, wallet.get(), w.get());
  for (QDialog* d : std::initializer_list<QDialog*>{&created, &restored, &send, &receive, &details}) {
    SCOPED_TRACE(d->windowTitle().toStdString());
    const auto stops = tab_stops(*d);
    ASSERT_GE(stops.size(), 2u);
    for (size_t i = 1; i < stops.size(); ++i) {
      EXPECT_TRUE(reads_before(stops[i - 1], stops[i], d))
          << stops[i - 1]->metaObject()->className() << " " << stops[i - 1]->objectName().toStdString() << " before "
          << stops[i]->metaObject()->className() << " " << stops[i]->objectName().toStdString();
    }
    d->hide();
  }
}

// The reveal button of a password field.
QPushButton* toggle_of(QLineEdit* edit) {
  for (auto* b : edit->window()->findChildren<QPushButton*>("pwToggle")) {
    const QRect r(b->mapTo(edit->window(), QPoint(0, 0)), b->size());
    const QRect e(edit->mapTo(edit->window(), QPoint(0, 0)), edit->size());
    if (r.top() < e.bottom() && e.top() < r.bottom() && r.left() >= e.right()) return b;
  }
  return nullptr;
}

// Every dialog that asks for a password: Tab goes field, field, OK, and Shift+Tab back; the
// reveal buttons are no stops. Each field's own one answers Alt+V and the mouse, and leaves the
// focus and the other fields as they were.
TEST_F(Keyboard, PasswordDialogsTabFromFieldToFieldToOk) {
  _open_wallet(nullptr);
  struct Case {
    const char* name;
    std::function<void()> open;                             // runs the dialog modally
    std::function<std::vector<QWidget*>(QWidget*)> fields;  // its fields in order
  };
  auto line_edits = [](QWidget* top) {
    std::vector<QWidget*> out;
    for (auto* e : top->findChildren<QLineEdit*>()) out.push_back(e);
    std::sort(out.begin(), out.end(), [top](QWidget* a, QWidget* b) { return reads_before(a, b, top); });
    return out;
  };
  const Case cases[] = {
      {"new wallet", [&] { NewWalletDialog(w.get()).exec(); },
       [](QWidget* top) {
         auto* d = qobject_cast<NewWalletDialog*>(top);
         return std::vector<QWidget*>{d->pass1, d->pass2};
       }},
      {"restore", [&] { RestoreWalletDialog(w.get()).exec(); },
       [](QWidget* top) {
         auto* d = qobject_cast<RestoreWalletDialog*>(top);
         return std::vector<QWidget*>{d->seed_edit, d->pass_edit};
       }},
      {"open a wallet", [&] { w->_ask_password("Enter wallet password:", dir.filePath("w.zutw")); }, line_edits},
      {"show the phrase", [&] { w->_show_phrase(); }, line_edits},
      {"change the password", [&] { w->_change_password(); },
       [](QWidget* top) {
         auto* d = qobject_cast<ChangePasswordDialog*>(top);
         return std::vector<QWidget*>{d->current_edit, d->new_edit, d->confirm_edit};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool checked = false;
    Modals modals;
    modals.then([&](QWidget* top) {
      QApplication::setActiveWindow(top);  // shortcuts go to the active window
      const std::vector<QWidget*> fields = c.fields(top);
      ASSERT_FALSE(fields.empty());
      ASSERT_TRUE(std::all_of(fields.begin(), fields.end(), [](QWidget* f) { return f != nullptr; }));
      auto* box = top->findChild<QDialogButtonBox*>();
      ASSERT_NE(box, nullptr);
      QWidget* ok = box->button(QDialogButtonBox::Ok);
      std::vector<QLineEdit*> passwords;
      for (QWidget* f : fields)
        if (auto* e = qobject_cast<QLineEdit*>(f); e && e->echoMode() == QLineEdit::Password) passwords.push_back(e);
      ASSERT_FALSE(passwords.empty());
      auto only_shown = [&](QLineEdit* shown) {
        for (QLineEdit* e : passwords)
          if (e->echoMode() != (e == shown ? QLineEdit::Normal : QLineEdit::Password)) return false;
        return true;
      };

      ASSERT_EQ(focused(top), fields.front());
      for (size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) key(top, Qt::Key_Tab);
        ASSERT_EQ(focused(top), fields[i]);
        auto* edit = qobject_cast<QLineEdit*>(fields[i]);
        if (std::find(passwords.begin(), passwords.end(), edit) == passwords.end()) continue;
        QPushButton* toggle = toggle_of(edit);
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->toolTip().contains("Alt+V")) << toggle->toolTip().toStdString();
        key(top, Qt::Key_V, Qt::AltModifier);
        EXPECT_TRUE(only_shown(edit));
        EXPECT_TRUE(toggle->isChecked());
        EXPECT_EQ(focused(top), edit);
        EXPECT_TRUE(edit->text().isEmpty());  // the key typed nothing
        key(top, Qt::Key_V, Qt::AltModifier);
        EXPECT_TRUE(only_shown(nullptr));
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_TRUE(only_shown(edit));
        EXPECT_EQ(focused(top), edit);
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_TRUE(only_shown(nullptr));
      }
      key(top, Qt::Key_Tab);
      EXPECT_EQ(focused(top), ok);
      for (size_t i = fields.size(); i-- > 0;) {
        key(top, Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(focused(top), fields[i]) << i;
      }
      checked = true;
      key(top, Qt::Key_Escape);
    });
    c.open();
    EXPECT_TRUE(checked);
  }
}

TEST_F(Keyboard, WidgetsWithoutTextHaveNames) {
  w = shown_window();
  EXPECT_FALSE(w->wallet_page()->addresses()->new_button()->accessibleName().isEmpty());
  EXPECT_FALSE(w->wallet_page()->addresses()->delete_button()->accessibleName().isEmpty());
  EXPECT_NE(w->wallet_page()->addresses()->new_button()->accessibleName(),
            w->wallet_page()->addresses()->delete_button()->accessibleName());
  NewWalletDialog d(w.get());
  for (auto* toggle : d.findChildren<QPushButton*>("pwToggle")) EXPECT_FALSE(toggle->accessibleName().isEmpty());
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  ReceiveDialog r(QString::fromStdString(wallet->get_receive_address()), *wallet, w.get());
  EXPECT_FALSE(r.qr_label->accessibleName().isEmpty());
}

TEST_F(Keyboard, SendAndReceiveWithKeysOnly) {
  FakeElectrumServer server;
  const QString log = dir.filePath("broadcasts.txt");
  serve_scenario(server, funded_scenario(), log.toStdString());
  _open_wallet(&server);
  wait_synced();
  ASSERT_EQ(w->wallet_page()->card()->balance_label()->text(), "3.00000000 ZUT");

  // Receive: Ctrl+R, Tab to Copy, Return; Escape closes.
  QApplication::clipboard()->clear();
  QString shown;
  {
    Modals modals;
    modals.then([&](QWidget* top) {
      auto* d = qobject_cast<ReceiveDialog*>(top);
      ASSERT_NE(d, nullptr);
      for (int i = 0; i < 6 && focused(d) != d->copy_btn; ++i) key(d, Qt::Key_Tab);
      ASSERT_EQ(focused(d), d->copy_btn);
      key(d, Qt::Key_Return);
      shown = d->addr_edit->text();
      shot(d, "receive");
      key(d, Qt::Key_Escape);
    });
    shortcut(*w, Qt::Key_R);
  }
  EXPECT_TRUE(w->wallet()->get_address_info(shown.toStdString()));
  EXPECT_EQ(QApplication::clipboard()->text(), shown);

  // Send: Ctrl+S, address, Tab, amount, Return; then the review: Return alone cancels and the
  // filled form is back with the keyboard in it; Return again, Tab to "Send" and Return sends;
  // the "Sent" box closes with Return and the form with it.
  auto fill_send = [&](QWidget* top) {
    auto* d = qobject_cast<SendDialog*>(top);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(focused(d), d->addr_edit);
    type(d, QString::fromStdString(RECIPIENT));
    key(d, Qt::Key_Tab);
    ASSERT_EQ(focused(d), d->amt_edit);
    type(d, "1.25");
    shot(d, "send");
    key(d, Qt::Key_Return);
  };
  {
    Modals modals;
    modals.then(fill_send)
        .then([&](QWidget* top) { key(top, Qt::Key_Return); }, true)
        .then(
            [&](QWidget* top) {
              auto* box = qobject_cast<QMessageBox*>(top);
              ASSERT_NE(box, nullptr);
              shot(box, "review");
              for (int i = 0; i < 4 && focused(box)->property("text").toString() != "Send"; ++i) key(box, Qt::Key_Tab);
              ASSERT_EQ(focused(box)->property("text").toString(), "Send");
              key(box, Qt::Key_Return);
            },
            true);
    // The cancel is back once the form takes input again; no new modal says so.
    bool resent = false;
    QTimer again;
    again.setInterval(5);
    QObject::connect(&again, &QTimer::timeout, [&] {
      auto* d = qobject_cast<SendDialog*>(QApplication::activeModalWidget());
      if (!d || !d->addr_edit->isEnabled() || !console().contains("Payment cancelled: nothing was sent")) return;
      again.stop();
      resent = true;
      EXPECT_EQ(modals.boxes.size(), 1u);
      EXPECT_EQ(d->addr_edit->text(), QString::fromStdString(RECIPIENT));
      EXPECT_EQ(d->amt_edit->text(), "1.25");
      EXPECT_EQ(focused(d), d->amt_edit);
      key(d, Qt::Key_Return);
    });
    again.start();
    shortcut(*w, Qt::Key_S);
    ASSERT_TRUE(wait_for([&] { return modals.boxes.size() == 3 && !QApplication::activeModalWidget(); }))
        << console().toStdString();
    EXPECT_TRUE(resent);
    EXPECT_EQ(modals.boxes[0].title, "Confirm payment");
    EXPECT_EQ(modals.boxes[1].title, "Confirm payment");
    EXPECT_EQ(modals.boxes[2].title, "Sent");
  }
  QFile f(log);
  ASSERT_TRUE(wait_for([&] { return f.exists() && f.size() > 0; }));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const Transaction tx = parse_transaction_hex(f.readAll().trimmed().toStdString());
  EXPECT_EQ(tx.outputs[0].script, address_to_script(RECIPIENT));
  EXPECT_EQ(tx.outputs[0].value, 125'000'000);
}

TEST_F(Keyboard, AddAndDeleteAnAddressWithKeysOnly) {
  FakeElectrumServer server;
  serve_scenario(server, funded_scenario());
  _open_wallet(&server);
  wait_synced();
  const size_t before = w->wallet()->addresses().size();

  // Ctrl+N opens the kind menu under "+"; Return takes its first entry (Legacy).
  QTimer menu_keys;
  menu_keys.setInterval(5);
  QObject::connect(&menu_keys, &QTimer::timeout, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()); menu && menu->isVisible()) {
      menu_keys.stop();
      QTest::keyClick(menu, Qt::Key_Down);
      QTest::keyClick(menu, Qt::Key_Return);
    }
  });
  menu_keys.start();
  shortcut(*w, Qt::Key_N);
  ASSERT_TRUE(wait_for([&] { return w->wallet()->addresses().size() > before; }));
  AddressesTab* tab = w->wallet_page()->addresses();
  const std::string made = tab->address_at(tab->row_count() - 1);
  EXPECT_TRUE(console().contains(QString::fromStdString(made)));
  // Wait for the new address to be known to the server's answers before deleting it.
  w->bridge().sync_wallet();
  ASSERT_TRUE(wait_for([&] {
    auto info = w->wallet()->get_address_info(made);
    return info && w->wallet()->_is_synced(info->scripthash);
  }));

  // Down the table to the new address's row, Delete, and Yes by Tab and Return.
  tab->table()->setFocus();
  for (int i = 0; i < tab->row_count() && tab->table()->currentIndex().row() < tab->row_count() - 1; ++i)
    key(w.get(), Qt::Key_Down);
  ASSERT_EQ(tab->table()->currentIndex().row(), tab->row_count() - 1);
  ASSERT_EQ(tab->address_at(tab->table()->currentIndex().row()), made);
  {
    Modals modals;
    modals.then(
        [&](QWidget* top) {
          auto* box = qobject_cast<QMessageBox*>(top);
          ASSERT_NE(box, nullptr);
          EXPECT_EQ(box->windowTitle(), "Delete address");
          // No is the default; Tab moves on to Yes, wherever the platform puts it.
          EXPECT_EQ(focused(box), box->button(QMessageBox::No));
          for (int i = 0; i < 3 && focused(box) != box->button(QMessageBox::Yes); ++i) key(box, Qt::Key_Tab);
          ASSERT_EQ(focused(box), box->button(QMessageBox::Yes));
          key(box, Qt::Key_Return);
        },
        true);
    key(w.get(), Qt::Key_Delete);
  }
  EXPECT_FALSE(w->wallet()->get_address_info(made));
  EXPECT_TRUE(console().contains("Deleted Legacy address: " + QString::fromStdString(made)));
}

int main(int argc, char** argv) {
  AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
