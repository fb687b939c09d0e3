// Payment links handed from a second start of zut-wallet to the window that runs: the built
// program as the second process against the hand-off server in this test, over a real local
// socket; the folder's checks; the window's wait for a wallet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/crypto/uri.h"
#include "core/wallet.h"
#include "gui/link_handoff.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/phrases.h"

using namespace zut;
using zut::test::wait_for;

namespace {

using zut::test::PHRASE;
const QString ADDRESS = "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j";

struct Exit {
  int code = -1;
  QString err;
};

// A private runtime folder of its own, as the session's, for this process and the programs it
// starts.
class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime.isValid());
    ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
    saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  }
  void TearDown() override { qputenv("XDG_RUNTIME_DIR", saved); }

  // zut-wallet ARGS as the desktop starts it; the events of this process run meanwhile, so the
  // server here can answer.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("HOME", runtime.path());
    env.insert("ZUT_WALLETS_DIR", runtime.filePath("wallets"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Under the sanitizers, Qt's offscreen platform leaves its screen behind at exit, as in the
    // GUI test binaries: the program's leak check is off.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    return env;
  }

  Exit second(const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(ZUT_WALLET_BIN, args);
    if (!p.waitForStarted(60'000)) return {};
    if (!wait_for([&] { return p.state() == QProcess::NotRunning; }, 120'000)) {
      p.kill();
      p.waitForFinished();
      return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
  }

  // zut-wallet ARGS that does not exit: its window is up once it has said why on standard error.
  // Returns what it said; the window is then closed.
  QString opens_its_own_window(const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(ZUT_WALLET_BIN, args);
    if (!p.waitForStarted(60'000)) return {};
    QString err;
    wait_for([&] {
      err += QString::fromUtf8(p.readAllStandardError());
      return err.endsWith('\n') || p.state() == QProcess::NotRunning;
    });
    const bool running = p.state() == QProcess::Running;
    p.kill();
    p.waitForFinished(60'000);
    return running ? err : "exited: " + err;
  }

  QTemporaryDir runtime;
  QByteArray saved;
};

}  // namespace

// The second process hands its link to the window of its own network, exits 0 once the window
// took it, and opens no window of its own.
TEST_F(HandOffTest, SecondProcessHandsItsLinkOn) {
  QStringList main_links, devnet_links;
  LinkServer main_server([&](const QString& l) { return main_links << l, true; });
  LinkServer devnet_server([&](const QString& l) { return devnet_links << l, true; });
  QString error;
  const QString main_path = handoff_socket_path(ZUT_MAINNET), devnet_path = handoff_socket_path(ZUT_DEVNET);
  EXPECT_NE(main_path, devnet_path);
  EXPECT_EQ(main_path, runtime.filePath("zut-wallet/link-mainnet.sock"));
  ASSERT_TRUE(main_server.listen(main_path, &error)) << error.toStdString();
  ASSERT_TRUE(devnet_server.listen(devnet_path, &error)) << error.toStdString();
  // The socket's folder and the socket are the user's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(runtime.filePath("zut-wallet").toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(main_path.toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  const QString link = "zut:" + ADDRESS + "?amount=1.5&label=Caf%C3%A9";
  Exit r = second({link});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(main_links, QStringList{link});
  r = second({"--devnet", "ZUT:anything"});  // the window reads the link; the hand-off only passes it
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(devnet_links, QStringList{"ZUT:anything"});

  // A second window does not take the socket over.
  LinkServer other([](const QString&) { return true; });
  EXPECT_FALSE(other.listen(main_path, &error));
  EXPECT_EQ(error, "another window already takes payment links");
}

// What the command line cannot hand on: exit 2 for bad usage, 1 with the reason otherwise;
// nothing reaches the window.
TEST_F(HandOffTest, WhatIsNotHandedOn) {
  QStringList links;
  bool take = true;
  LinkServer server([&](const QString& l) { return take && (links << l, true); });
  QString error;
  ASSERT_TRUE(server.listen(handoff_socket_path(ZUT_MAINNET), &error));
  QStringList thousand;
  for (int i = 0; i < 1000; ++i) thousand << "zut:" + ADDRESS + "?amount=" + QString::number(i + 1);
  struct Case {
    const char* name;
    QStringList args;
    int code;
    QString err;
  } cases[] = {
      {"1,000 links", thousand, 2, "zut-wallet: one payment link at a time, not 1000 arguments\n"},
      {"a link and more", {"zut:" + ADDRESS, "--bogus"}, 2, "one payment link at a time, not 2 arguments"},
      {"not a link", {"bitcoin:" + ADDRESS}, 2, "zut-wallet: unknown argument bitcoin:" + ADDRESS},
      {"100 KB link",
       {"zut:" + ADDRESS + "?label=" + QString(100'000, 'x')},
       1,
       "zut-wallet: the payment link is longer than 4096 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exit r = second(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
  }
  EXPECT_TRUE(links.isEmpty());
  // A window whose queue is full says so, and the second process passes it on.
  take = false;
  const Exit r = second({"zut:" + ADDRESS});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "zut-wallet: The running window refused the link: too many payment links are waiting in the "
            "window\n");
}

// The window reads a bounded line from each client, at most a few clients at a time.
TEST_F(HandOffTest, ServerBoundsWhatItReads) {
  QStringList links;
  LinkServer server([&](const QString& l) { return links << l, true; });
  QString error;
  const QString path = handoff_socket_path(ZUT_MAINNET);
  ASSERT_TRUE(server.listen(path, &error));
  auto exchange = [&](const QByteArray& bytes) {
    QLocalSocket s;
    s.connectToServer(path);
    EXPECT_TRUE(s.waitForConnected(60'000));
    QByteArray answer;
    QObject::connect(&s, &QLocalSocket::readyRead, [&] { answer += s.readAll(); });
    s.write(bytes);
    EXPECT_TRUE(wait_for([&] { return answer.endsWith('\n') || s.state() == QLocalSocket::UnconnectedState; }));
    return answer;
  };
  EXPECT_EQ(exchange(QByteArray(1 << 20, 'z')), "error: the payment link is longer than 4096 characters\n");
  EXPECT_EQ(exchange("hello\n"), "error: not a payment link\n");
  EXPECT_EQ(exchange("zut:\xff\xfe\n"), "error: not a payment link\n");
  EXPECT_EQ(exchange("zut:a\nzut:b\n"), "ok\n");  // one link per connection
  EXPECT_EQ(links, QStringList{"zut:a"});
  // A link of the longest length goes whole; one byte more is refused, never cut to fit.
  const QByteArray longest = "zut:" + ADDRESS.toUtf8() +
                             "?label=" + QByteArray(int(MAX_URI_LENGTH) - 11 - ADDRESS.size(), 'x');
  ASSERT_EQ(longest.size(), int(MAX_URI_LENGTH));
  EXPECT_EQ(exchange(longest + "\n"), "ok\n");
  EXPECT_EQ(exchange(longest + "y\n"), "error: the payment link is longer than 4096 characters\n");
  EXPECT_EQ(links, (QStringList{"zut:a", QString(longest)}));

  // Clients that send nothing hold at most MAX_HANDOFF_CONNECTIONS places; one more is closed.
  std::vector<std::unique_ptr<QLocalSocket>> idle;
  for (int i = 0; i <= MAX_HANDOFF_CONNECTIONS; ++i) {
    idle.push_back(std::make_unique<QLocalSocket>());
    idle.back()->connectToServer(path);
    ASSERT_TRUE(idle.back()->waitForConnected(60'000));
  }
  EXPECT_TRUE(wait_for([&] { return idle.back()->state() == QLocalSocket::UnconnectedState; }));
  for (int i = 0; i < MAX_HANDOFF_CONNECTIONS; ++i) EXPECT_EQ(idle[i]->state(), QLocalSocket::ConnectedState);
}

// The folder must be this user's alone; anything else is refused with its reason, and a link
// given on the command line then opens a window of its own instead of being handed on.
TEST_F(HandOffTest, FolderNotTheUsersAloneIsRefused) {
  const QString dir = runtime.filePath("zut-wallet");
  const std::string d = dir.toStdString();
  auto refusal = [] {
    try {
      handoff_socket_path(ZUT_MAINNET);
    } catch (const InvalidValue& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ::chmod(d.c_str(), 0755);
  EXPECT_EQ(refusal(), "The folder " + d + " has mode 0755, not 0700; payment links do not pass");
  // The link cannot be handed on: this process opens a window of its own with it, and says why.
  EXPECT_EQ(opens_its_own_window({"zut:" + ADDRESS}).toStdString(),
            "zut-wallet: Payment links from other programs are not taken: The folder " + d +
                " has mode 0755, not 0700; payment links do not pass\n");

  ::chmod(d.c_str(), 0700);
  EXPECT_EQ(refusal(), "accepted");
  const std::string sock = d + "/link-mainnet.sock";
  {
    FILE* f = std::fopen(sock.c_str(), "w");  // a plain file in the socket's place
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  EXPECT_EQ(refusal(), sock + " is not this user's socket; payment links do not pass");
  std::remove(sock.c_str());

  ASSERT_EQ(::rmdir(d.c_str()), 0);
  QTemporaryDir elsewhere;
  ::chmod(elsewhere.path().toLocal8Bit().constData(), 0700);
  ASSERT_EQ(::symlink(elsewhere.path().toLocal8Bit().constData(), d.c_str()), 0);
  EXPECT_EQ(refusal(), "The folder " + d + " is a symbolic link; payment links do not pass");
  ASSERT_EQ(::unlink(d.c_str()), 0);

  if (::getuid() != 0) GTEST_SKIP() << "not root: a folder of another user cannot be made here";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(), "The folder " + d + " belongs to another user (uid 65534); payment links do not pass");
  ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
  const std::string elsewhere_sock = d + "/link-mainnet.sock";
  LinkServer server([](const QString&) { return true; });
  QString error;
  ASSERT_TRUE(server.listen(QString::fromStdString(elsewhere_sock), &error));
  ASSERT_EQ(::lchown(elsewhere_sock.c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(), elsewhere_sock + " is not this user's socket; payment links do not pass");
}

// With no wallet open a link waits; once one is, Send opens filled in from it.
TEST(WindowLinks, LinkWaitsForAWallet) {
  ZUTWalletWindow w;
  w.show();
  const QString recipient = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";
  ASSERT_TRUE(w.open_payment_link("zut:" + recipient + "?amount=0.25&label=Rent"));
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(w.status_label()->text(), "A payment link waits: open a wallet to pay it");
  // Bounded: the ones past the queue's size are refused.
  for (size_t i = 1; i < ZUTWalletWindow::MAX_PENDING_LINKS; ++i) ASSERT_TRUE(w.open_payment_link("zut:x"));
  EXPECT_FALSE(w.open_payment_link("zut:x"));

  // The dialog runs its own event loop: it is looked at from a timer inside it. Each Send that
  // opens is closed again.
  QStringList opened;  // the address field of each, in order
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* d = qobject_cast<SendDialog*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible()) return;
    if (opened.isEmpty()) {
      EXPECT_EQ(d->addr_edit->text(), recipient);
      EXPECT_EQ(d->amt_edit->text(), "0.25000000");
      EXPECT_EQ(d->link_info->text(), "Label: Rent");
    }
    opened << d->addr_edit->text();
    d->reject();
  });
  poll.start();
  w.set_wallet(ZUTWallet::from_mnemonic(PHRASE));
  // The first link first, then the others that were taken; the refused one never opens.
  ASSERT_TRUE(wait_for(
      [&] { return opened.size() == int(ZUTWalletWindow::MAX_PENDING_LINKS) && !QApplication::activeModalWidget(); }));
  // Nothing waits any more: the next link is the next Send.
  ASSERT_TRUE(w.open_payment_link("zut:" + recipient + "?amount=0.5"));
  ASSERT_TRUE(wait_for([&] { return opened.size() > int(ZUTWalletWindow::MAX_PENDING_LINKS); }));
  EXPECT_EQ(opened.size(), int(ZUTWalletWindow::MAX_PENDING_LINKS) + 1);
  EXPECT_EQ(opened.last(), recipient);
}

int main(int argc, char** argv) {
  zut::AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
