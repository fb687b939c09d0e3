// The window on each network: --devnet taken from the command line before Qt reads it, what a
// devnet window shows and where it keeps its wallets, files of the other network refused, and a
// main-network window pointed at a real zut-devnet process refusing it. The binary runs on the
// main network; a devnet window is made while the local network is the active one, as the
// program does with --devnet.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolTip>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/network.h"
#include "core/wallet.h"
#include "gui/theme.h"
#include "gui/dialogs/tx_details.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/devnet_process.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/modal_script.h"
#include "tests/support/phrases.h"
#include "tests/support/process.h"

using namespace zut;
using zut::test::wait_for;

namespace {

using zut::test::SECOND_PHRASE;
const QString PASSWORD = "network window password";

// The local network for as long as it lives, and the wallets folder that follows it; made and
// ended while no thread of the program runs (no window has started its bridge).
class OnTheDevnet {
 public:
  OnTheDevnet() {
    use_network(ZUT_DEVNET);
    init_app_dirs();
  }
  ~OnTheDevnet() {
    use_network(ZUT_MAINNET);
    init_app_dirs();
  }
};

QByteArray file_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opens `path` through the welcome page's "Open Wallet File", as a user does; the boxes it showed.
std::vector<test::Box> open_from_welcome(ZUTWalletWindow& w, const QString& path) {
  test::ModalScript script;
  script.then(test::choose_file(path)).then(test::answer_password(PASSWORD, true));
  w._open_wallet();
  return script.boxes;
}

}  // namespace

TEST(NetworkOption, TakenOutBeforeQtReadsTheRest) {
  struct Case {
    std::vector<std::string> args;  // after the program's name
    const char* network;            // nullptr: refused
    std::vector<std::string> left;  // what Qt gets after the name; the refusal's text
  };
  const std::vector<Case> cases = {
      {{}, "mainnet", {}},
      {{"--devnet"}, "devnet", {}},
      {{"-platform", "offscreen", "--devnet", "-style", "fusion"},
       "devnet",
       {"-platform", "offscreen", "-style", "fusion"}},
      {{"-devnet", "--devnets"}, "mainnet", {"-devnet", "--devnets"}},  // Qt's to refuse
      {{"--devnet", "--devnet"}, nullptr, {"--devnet is given twice"}},
      {{"--devnet=yes"}, nullptr, {"--devnet takes no value"}},
      {{"--devnet="}, nullptr, {"--devnet takes no value"}},
  };
  for (const auto& c : cases) {
    std::string line = "zut-wallet";
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    std::vector<std::string> words = {"zut-wallet"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    if (!c.network) {
      try {
        take_network_option(argc, argv.data());
        ADD_FAILURE() << "taken";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(e.what(), c.left[0]);
      }
      continue;
    }
    EXPECT_EQ(take_network_option(argc, argv.data()).name, c.network);
    std::vector<std::string> left;
    for (int i = 1; i < argc; ++i) left.emplace_back(argv[static_cast<size_t>(i)]);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(argv[static_cast<size_t>(argc)], nullptr);
  }
}

// Bad usage ends the program with the reason before any window or folder exists.
TEST(NetworkOption, TheProgramRefusesBadUsage) {
  QTemporaryDir dir;
  const QString wallets = dir.filePath("wallets");
  // Under the sanitizers, Qt's offscreen platform leaves its screen behind at exit, as in the
  // GUI test binaries: the program's leak check is off.
  const std::string env = "QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + test::shell_quote(dir.path().toStdString()) +
                          " ZUT_WALLETS_DIR=" + test::shell_quote(wallets.toStdString()) +
                          " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--devnet", "--devnet"}, "zut-wallet: --devnet is given twice\n"},
      {{"--devnet=1"}, "zut-wallet: --devnet takes no value\n"},
      {{"--devnt"}, "zut-wallet: unknown argument --devnt\n"},
      {{"-devnet"}, "zut-wallet: unknown argument -devnet\n"},
      {{"--devnet", "yes"}, "zut-wallet: unknown argument yes\n"},
      {{"wallet.zutw", "--devnet"}, "zut-wallet: unknown argument wallet.zutw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    const test::ProcessRun r = test::run_program(ZUT_WALLET_BIN, c.args, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, c.says + "usage: zut-wallet [--devnet] [zut:PAYMENT_LINK]\n");
  }
  EXPECT_FALSE(QDir(wallets).exists());
}

// --help and --version answer on standard output before Qt starts: a platform that cannot open
// a display would end the program otherwise. Help wins over anything else on the line.
TEST(NetworkOption, HelpAndVersionNeedNoDisplay) {
  QTemporaryDir dir;
  const QString wallets = dir.filePath("wallets");
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=" +
                          test::shell_quote(dir.path().toStdString()) +
                          " ZUT_WALLETS_DIR=" + test::shell_quote(wallets.toStdString());
  const std::string usage = "usage: zut-wallet [--devnet] [zut:PAYMENT_LINK]\n       zut-wallet --help | --version\n";
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version
  };
  const std::vector<Case> cases = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"--devnet", "--help"}, true},
      {{"--devnet=1", "--help"}, true},
      {{"--version", "--help"}, true},
      {{"zut:RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh", "--version"}, false},
      {{"-platform", "xcb", "--version", "--devnet"}, false},
  };
  for (const auto& c : cases) {
    std::string line = env + " " + test::shell_quote(ZUT_WALLET_BIN);
    for (const auto& a : c.args) line += " " + test::shell_quote(a);
    SCOPED_TRACE(line);
    const test::ProcessRun out = test::run_shell(line + " 2>/dev/null");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(test::run_shell(line + " 2>&1 >/dev/null").out, "");  // nothing on standard error
    if (!c.help) {
      EXPECT_EQ(out.out, "zut-wallet " ZUT_VERSION "\n");
      continue;
    }
    EXPECT_EQ(out.out.substr(0, usage.size()), usage);
    for (const char* named : {"--devnet", "zut:PAYMENT_LINK", "--help", "--version", ZUT_VERSION})
      EXPECT_NE(out.out.find(named), std::string::npos) << named;
  }
  EXPECT_FALSE(QDir(wallets).exists());
}

TEST(DevnetWindow, SaysWhichNetworkItIsOnAndKeepsItsWalletsApart) {
  const QString main_dir = WALLETS_DIR;
  {
    ZUTWalletWindow w;
    EXPECT_EQ(w.network_badge(), nullptr);
    EXPECT_EQ(w.windowTitle(), "ZUT Wallet");
  }
  OnTheDevnet devnet;
  EXPECT_EQ(WALLETS_DIR, QDir(main_dir).filePath("devnet"));
  EXPECT_TRUE(QDir(WALLETS_DIR).exists());

  ZUTWalletWindow w;
  w.resize(1000, 720);
  w.show();
  ASSERT_NE(w.network_badge(), nullptr);
  EXPECT_EQ(w.network_badge()->text(), "DEVNET");
  EXPECT_TRUE(w.network_badge()->isVisible());
  EXPECT_TRUE(w.network_badge()->toolTip().contains(QDir::toNativeSeparators(WALLETS_DIR)));
  EXPECT_EQ(w.windowTitle(), "ZUT Wallet — DEVNET");
  // Orange, in the top bar, beside the connection label.
  QApplication::processEvents();
  const QImage badge = w.network_badge()->grab().toImage();
  EXPECT_EQ(badge.pixelColor(4, badge.height() / 2), QColor(palette::ORANGE));
  EXPECT_EQ(w.network_badge()->parentWidget()->objectName(), "topbar");
  EXPECT_LT(w.network_badge()->geometry().right(), w.conn_label()->geometry().left());

  // Only this machine's server: the devnet's chain exists nowhere else.
  ASSERT_EQ(w.bridge().session.net.servers().size(), 1u);
  EXPECT_EQ(w.bridge().session.net.servers()[0].host, "127.0.0.1");
  EXPECT_EQ(w.bridge().session.net.servers()[0].port, 50001);

  // The hints name the devnet's prefixes, as its addresses begin.
  auto wallet = ZUTWallet::from_mnemonic(SECOND_PHRASE);
  struct Hint {
    AddressKind kind;
    std::string address;
    const char* start;
  };
  const Hint hints[] = {{AddressKind::p2pkh, wallet->get_receive_address(), "d"},
                        {AddressKind::p2wpkh, wallet->new_address(AddressKind::p2wpkh), "zutdev1q"},
                        {AddressKind::p2pq, pubkey_to_pq_address(Bytes(MLDSA44_PUBKEY_SIZE, 7)), "zutdev1z"}};
  for (const auto& h : hints) {
    EXPECT_EQ(address_start(h.kind), h.start);
    EXPECT_TRUE(h.address.starts_with(h.start)) << h.address;
  }
  EXPECT_EQ(address_start(AddressKind::p2pkh, ZUT_MAINNET), "R");
  EXPECT_EQ(address_start(AddressKind::p2wpkh, ZUT_MAINNET), "zut1q");
  EXPECT_EQ(address_start(AddressKind::p2pq, ZUT_MAINNET), "zut1z");

  // No devnet txid goes to the public explorer: the button is off and says why.
  const QString txid(64, 'a');
  std::vector<QUrl> opened;
  TxDetailsDialog::_open_url = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  for (const ZUTWallet* owner : std::vector<const ZUTWallet*>{nullptr, wallet.get()}) {
    TxDetailsDialog d(txid, {}, std::nullopt, owner);
    EXPECT_FALSE(d.explorer_btn->isEnabled());
    // The reason shows on the disabled button itself.
    d.show();
    ASSERT_TRUE(wait_for([&] { return d.explorer_btn->isVisible(); }));
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), d.explorer_btn->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(d.explorer_btn, &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), NO_EXPLORER_TIP);
    QToolTip::hideText();
    EXPECT_FALSE(explorer_url(txid, owner));
    d._open_explorer();
    auto* note = d.findChild<QLabel*>("noteLabel");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->text().contains("explorer")) << note->text().toStdString();
  }
  // A main-network wallet's transaction keeps its page.
  EXPECT_EQ(explorer_url(txid, ZUTWallet::from_mnemonic(SECOND_PHRASE, ZUT_MAINNET).get())->host(),
            "mainnet.explorer.zutcoin.org");
  TxDetailsDialog::_open_url = nullptr;
  EXPECT_TRUE(opened.empty());
}

// Each network's window opens only its own network's files: the other's is refused in an
// "Error" box that says how to open it, and nothing changes.
TEST(DevnetWindow, OpensOnlyFilesOfItsNetwork) {
  QTemporaryDir dir;
  const QString main_file = dir.filePath("main.zutw"), dev_file = dir.filePath("dev.zutw");
  ZUTWallet::from_mnemonic(SECOND_PHRASE, ZUT_MAINNET)->save(main_file.toStdString(), PASSWORD.toStdString());
  ZUTWallet::from_mnemonic(SECOND_PHRASE, ZUT_DEVNET)->save(dev_file.toStdString(), PASSWORD.toStdString());
  const QByteArray main_bytes = file_bytes(main_file), dev_bytes = file_bytes(dev_file);

  struct Case {
    bool devnet;  // the window's network
    QString refused, opens;
    const char* says;
  };
  for (const Case& c : {Case{false, dev_file, main_file, "This wallet file is for devnet: open it with --devnet"},
                        Case{true, main_file, dev_file, "This wallet file is for mainnet: open it without --devnet"}}) {
    SCOPED_TRACE(c.devnet ? "devnet window" : "main-network window");
    std::optional<OnTheDevnet> devnet;
    if (c.devnet) devnet.emplace();
    ZUTWalletWindow w;
    w.bridge().servers = {{"127.0.0.1", 1, false}};  // nothing listens there
    const auto boxes = open_from_welcome(w, c.refused);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].text, c.says);
    EXPECT_EQ(w.stack()->currentIndex(), 0);
    EXPECT_EQ(w.wallet(), nullptr);
    EXPECT_EQ(file_bytes(main_file), main_bytes);
    EXPECT_EQ(file_bytes(dev_file), dev_bytes);
    // The refused file is not held: its own network's program may open it at once.
    EXPECT_NO_THROW(WalletLock::acquire(c.refused.toStdString()));

    EXPECT_TRUE(open_from_welcome(w, c.opens).empty());
    EXPECT_EQ(w.stack()->currentIndex(), 1);
    ASSERT_NE(w.wallet(), nullptr);
    EXPECT_EQ(w.wallet()->network.name, c.devnet ? "devnet" : "mainnet");
  }
}

// The devnet holds coins on the wallet's own script (its address spelt the devnet's way). The
// main-network window refuses the server at every attempt, and never shows a coin or a tip.
TEST(MainNetworkWindow, RefusesTheDevnetAndNeverShowsItsCoins) {
  test::DevnetProcess devnet(ZUT_DEVNET_BIN);
  QTemporaryDir dir;
  auto wallet = ZUTWallet::from_mnemonic(SECOND_PHRASE);
  const std::string first = wallet->get_receive_address();
  const std::string twin = *script_to_address(address_to_script(first), ZUT_DEVNET);
  auto devnet_call = [&](const std::string& method, const nlohmann::json& params) {
    const test::ProcessRun r = test::run_program(ZUT_CLI,
                                                 {"--devnet", "server-call", devnet.hostport(), method, params.dump()});
    EXPECT_EQ(r.code, 0) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false)["result"];
  };
  devnet_call("devnet.fund", {twin, 5});
  EXPECT_EQ(devnet_call("blockchain.scripthash.get_balance",
                        {script_to_scripthash(address_to_script(first))})["confirmed"],
            5 * COIN);

  ZUTWalletWindow w;
  w.bridge().servers = {{"127.0.0.1", devnet.port(), false}};
  w.bridge().session.net.timers.pause = std::chrono::milliseconds(20);  // the next attempt at once
  w.set_wallet(std::move(wallet));
  w.use_file(dir.filePath("main.zutw"), PASSWORD);
  w._show_wallet();
  auto console = [&] { return w.wallet_page()->console()->toPlainText(); };
  // Three attempts, each refused.
  ASSERT_TRUE(wait_for([&] { return console().count("Disconnected (server is on another chain (genesis ") >= 3; }))
      << console().toStdString();
  EXPECT_FALSE(console().contains("Connected:")) << console().toStdString();
  EXPECT_FALSE(console().contains("Sync")) << console().toStdString();
  EXPECT_NE(w.conn_label()->text(), "● Connected");
  EXPECT_EQ(w.block_label()->text(), "Block: —");
  EXPECT_EQ(w.wallet()->balance_confirmed(), 0);
  EXPECT_EQ(w.wallet()->balance_unconfirmed(), 0);
  EXPECT_EQ(w.wallet()->utxo_count(), 0u);
  EXPECT_EQ(w.wallet_page()->card()->balance_label()->text(), format_coins(0) + " ZUT");
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv); }
