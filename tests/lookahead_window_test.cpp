// A wallet restored from its phrase, opened in the window against the local network (an
// independent Electrum-protocol server) that holds coins at scattered legacy and SegWit indices
// beyond the restored counters: every coin shows after the first synchronisation, the console
// says what was found, and the found addresses reach the wallet file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTextEdit>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>

#include "core/wallet.h"
#include "devnet/server.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/local_net.h"
#include "tests/support/phrases.h"

using namespace zut;
using zut::test::LocalNet;
using zut::test::wait_for;

namespace {

using zut::test::SECOND_PHRASE;
const std::string PASSWORD = "restore window password";

std::string address_at(bool segwit, int chain, uint32_t index) {
  const HDKey node = HDKey::from_seed(mnemonic_to_seed(SECOND_PHRASE, ""))
                         .derive("m/" + std::string(segwit ? "84" : "44") + "'/" +
                                 std::to_string(ZUT_DEVNET.bip44_coin) + "'/0'/" + std::to_string(chain) + "/" +
                                 std::to_string(index));
  return segwit ? pubkey_to_p2wpkh_address(node.pubkey) : pubkey_to_p2pkh_address(node.pubkey);
}

}  // namespace

TEST(LookAheadWindow, ARestoredWalletShowsEveryCoinAfterItsFirstSynchronisation) {
  LocalNet net;
  QTemporaryDir dir;
  const std::string path = dir.filePath("restored.zutw").toStdString();
  // Coins on receive 4 (inside the restored range), legacy receive 17, SegWit receive 25 and
  // 44, SegWit change 11 and legacy change 30.
  struct Coin {
    bool segwit;
    int chain;
    uint32_t index;
    int coins;
  };
  const Coin coins[] = {{false, 0, 4, 1}, {false, 0, 17, 2}, {true, 0, 25, 3},
                        {true, 0, 44, 4}, {true, 1, 11, 5},  {false, 1, 30, 6}};
  int64_t total = 0;
  for (const Coin& c : coins) {
    net.call("devnet.fund", {address_at(c.segwit, c.chain, c.index), c.coins});
    total += c.coins * COIN;
  }

  // What the restore flow does: the wallet from the phrase, saved, then shown.
  auto wallet = ZUTWallet::from_mnemonic(SECOND_PHRASE);
  wallet->save(path, PASSWORD);
  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge().servers = {{"127.0.0.1", net.port(), false}};
  w->set_wallet(std::move(wallet));
  w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD));
  w->_show_wallet();

  auto console = [&] { return w->wallet_page()->console()->toPlainText(); };
  ASSERT_TRUE(wait_for([&] { return console().contains("Sync done"); })) << console().toStdString();
  EXPECT_EQ(w->wallet()->balance_confirmed(), total) << console().toStdString();
  EXPECT_EQ(console().count("Found 5 used address(es) while scanning ahead"), 1) << console().toStdString();
  EXPECT_EQ(console().count(QString::fromUtf8(ZUTWallet::PQ_RESTORE_NOTICE.data(),
                                              static_cast<int>(ZUTWallet::PQ_RESTORE_NOTICE.size()))),
            1);
  // Each found address stands in the kind and chain it was used in.
  for (const Coin& c : coins) {
    auto info = w->wallet()->get_address_info(address_at(c.segwit, c.chain, c.index));
    ASSERT_TRUE(info) << c.index;
    EXPECT_EQ(info->addr_type, c.segwit ? AddressKind::p2wpkh : AddressKind::p2pkh);
    EXPECT_EQ(info->is_change, c.chain == 1);
  }
  EXPECT_EQ(w->wallet()->receive_index(), 45u);
  EXPECT_EQ(w->wallet()->change_index(), 31u);

  // The background save carries them to the file; a second synchronisation finds nothing new.
  ASSERT_TRUE(wait_for([&] { return w->wallet()->is_on_disk(address_at(false, 1, 30)); }));
  const auto book = w->wallet()->addresses();
  w->bridge().sync_wallet();
  ASSERT_TRUE(wait_for([&] { return console().count("Sync done") >= 2; }));
  EXPECT_EQ(console().count("while scanning ahead"), 1);
  EXPECT_EQ(console().count("Post-quantum"), 1);
  w->bridge().shutdown();
  w->wait_for_saves();
  auto reopened = ZUTWallet::load(path, PASSWORD);
  EXPECT_EQ(reopened->addresses().size(), book.size());
  EXPECT_EQ(reopened->receive_index(), 45u);
  EXPECT_EQ(reopened->change_index(), 31u);
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv, ZUT_DEVNET); }
