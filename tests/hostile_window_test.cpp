// The window against a server that invents a wallet's history (tests/support/hostile_server.h):
// what the wallet page shows is what the wallet could check, and what it could not is said to
// be unknown.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QTextEdit>

#include "core/wallet.h"
#include "gui/pages/history_tab.h"
#include "gui/dialogs/quantum_dialog.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/hostile_server.h"
#include "tests/support/phrases.h"

using namespace zut;
using zut::test::Hostile;
using zut::test::HostileServer;
using zut::test::wait_for;

namespace {

const std::string& ALICE = zut::test::PHRASE;

struct Window {
  explicit Window(Hostile behaviour) {
    auto wallet = ZUTWallet::from_mnemonic(ALICE);
    const AddressInfo first = wallet->addresses().at(0);
    server = std::make_unique<HostileServer>(behaviour, first.address, first.scripthash);
    w.bridge().servers = {{"127.0.0.1", server->port(), false}};
    w.set_wallet(std::move(wallet));
    w.use_file(dir.filePath("alice.zutw"), "hostile window password");
    w.resize(1000, 720);
    w.show();
    w._show_wallet();
  }
  ~Window() { w.wait_for_saves(); }
  std::string console() const { return w.wallet_page()->console()->toPlainText().toStdString(); }

  QTemporaryDir dir;
  std::unique_ptr<HostileServer> server;
  ZUTWalletWindow w;
};

std::optional<HistoryRow> row_of(const ZUTWalletWindow& w, const std::string& txid) {
  for (const auto& r : w.wallet_page()->history()->model->rows())
    if (r.txid == txid) return r;
  return std::nullopt;
}

}  // namespace

// The transaction that spent from the address is never given: the coin is neither hidden nor
// exposed as far as the wallet knows, and the page says so.
TEST(HostileWindow, UnreadSpendShowsExposureUnknown) {
  for (Hostile h : {Hostile::SpendUnanswered, Hostile::SpendSwapped}) {
    SCOPED_TRACE(::testing::PrintToString(h));
    Window win(h);
    QuantumBar* bar = win.w.wallet_page()->card()->quantum_bar();
    ASSERT_TRUE(wait_for([&] { return !bar->unknown_label->isHidden(); })) << win.console();
    EXPECT_EQ(bar->unknown_label->text(), "Exposure unknown: 3.00000000 ZUT");
    EXPECT_EQ(bar->hidden_label->text(), "Key hidden 0.00000000 ZUT");
    EXPECT_EQ(bar->exposed_label->text(), "Key exposed 0.00000000 ZUT");
    const auto s = row_of(win.w, win.server->S);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->fetched);
  }
  // The honest server: the spend is read and the coin is exposed.
  Window honest(Hostile::Honest);
  ASSERT_TRUE(wait_for([&] {
    return honest.w.wallet_page()->card()->quantum_bar()->exposed_label->text() == "Key exposed 3.00000000 ZUT";
  })) << honest.console();
  EXPECT_TRUE(honest.w.wallet_page()->card()->quantum_bar()->unknown_label->isHidden());
}

// A payment of the whole supply "in" a block far above the tip: listed, but pending, never with
// confirmations; one paying out more than the supply is listed without amounts.
TEST(HostileWindow, ImpossibleHistoryIsPendingOrUnknown) {
  {
    Window win(Hostile::InventedAboveTip);
    ASSERT_TRUE(wait_for([&] {
      auto r = row_of(win.w, win.server->invented);
      return r && r->fetched;
    })) << win.console();
    const auto r = row_of(win.w, win.server->invented);
    EXPECT_TRUE(r->pending());
    EXPECT_EQ(r->confirmations, 0);
    EXPECT_EQ(win.w.wallet_page()->history()->txid_at(0).toStdString(), win.server->invented);
  }
  Window win(Hostile::BeyondSupply);
  ASSERT_TRUE(wait_for([&] {
    auto f = row_of(win.w, win.server->F);
    return f && f->fetched;
  })) << win.console();
  const auto r = row_of(win.w, win.server->invented);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->fetched);
  EXPECT_EQ(r->net, std::nullopt);
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv); }
