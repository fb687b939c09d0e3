// Quantum safety end to end: the window against the local network, reached through a relay that
// looks at the wallet file whenever a broadcast passes. Legacy and SegWit coins are funded, one
// address spends and shows exposed, everything moves behind a post-quantum key, and the moved
// coins are spent again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/spend.h"
#include "core/crypto.h"
#include "core/transaction.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "core/wallet/quantum.h"
#include "devnet/server.h"
#include "gui/dialogs/quantum_dialog.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/local_net.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

const std::string& ALICE = zut::test::PHRASE;
const std::string& BOB = zut::test::SECOND_PHRASE;
const std::string PASSWORD = "quantum devnet password";

using zut::test::answer_next_box;
using zut::test::LocalNet;
using zut::test::wait_for;

// What the relay saw of the broadcasts.
struct Broadcasts {
  std::mutex mutex;
  std::vector<std::string> hex;
  // Per broadcast: whether the file on disk held every wallet address the transaction pays.
  std::vector<bool> file_held_outputs;
};

// Forwards every request to the devnet. Before a broadcast goes on, reads the wallet file as it
// is on disk at that moment.
void relay(test::FakeElectrumServer& fake, LocalNet& net, Broadcasts& seen, const std::string& path,
           const std::set<Bytes>& foreign_scripts) {
  fake.set_handler([&net, &seen, path, foreign_scripts](const std::string& method,
                                                        const Json& params) -> std::optional<test::FakeReply> {
    if (method == "server.version" || method == "server.ping" || method == "server.features") return std::nullopt;
    if (method == "blockchain.transaction.broadcast") {
      const std::string hex = params.at(0).get<std::string>();
      bool held = true;
      try {
        const Transaction tx = parse_transaction_hex(hex);
        auto on_disk = ZUTWallet::load(path, PASSWORD, ZUT_DEVNET);
        std::set<Bytes> scripts;
        for (const auto& a : on_disk->addresses()) scripts.insert(a.script);
        for (const auto& o : tx.outputs)
          if (!foreign_scripts.count(o.script) && !scripts.count(o.script)) held = false;
      } catch (const std::exception&) {
        held = false;
      }
      std::lock_guard lock(seen.mutex);
      seen.hex.push_back(hex);
      seen.file_held_outputs.push_back(held);
    }
    Json reply = net.request(method, params);
    if (reply.contains("error")) return test::FakeReply::fail(reply["error"]);
    return test::FakeReply::ok(reply.value("result", Json()));
  });
}

// Waits for `pred`, asking the window for a synchronisation every half second meanwhile (one
// asked while another runs is dropped).
bool settle(ZUTWalletWindow& w, const std::function<bool()>& pred) {
  QElapsedTimer since;
  since.start();
  return wait_for([&] {
    if (pred()) return true;
    if (since.elapsed() > 500) {
      w.bridge().sync_wallet();
      since.restart();
    }
    return false;
  });
}

size_t broadcast_count(Broadcasts& seen) {
  std::lock_guard lock(seen.mutex);
  return seen.hex.size();
}

}  // namespace

TEST(QuantumDevnet, ExposedCoinsMoveBehindAPostQuantumKey) {
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  LocalNet net;
  QTemporaryDir dir;
  const std::string path = dir.filePath("alice.zutw").toStdString();
  auto wallet = ZUTWallet::from_mnemonic(ALICE);
  const std::string legacy = wallet->get_receive_address();
  const std::string segwit = wallet->new_address(AddressKind::p2wpkh);
  const std::string quiet = wallet->new_address(AddressKind::p2pkh);
  wallet->save(path, PASSWORD);
  auto bob = ZUTWallet::from_mnemonic(BOB);
  const std::string bob_addr = bob->get_receive_address();

  test::FakeElectrumServer fake;
  Broadcasts seen;
  relay(fake, net, seen, path, {address_to_script(bob_addr)});
  net.call("devnet.fund", {legacy, 3});
  net.call("devnet.fund", {segwit, 2});
  net.call("devnet.fund", {quiet, 1});

  auto w = std::make_unique<ZUTWalletWindow>();
  w->bridge().servers = {{"127.0.0.1", fake.port(), false}};
  w->set_wallet(std::move(wallet));
  w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD));
  w->_show_wallet();
  auto* bar = w->wallet_page()->card()->quantum_bar();
  ASSERT_TRUE(settle(*w, [&] { return bar->hidden_label->text() == "Key hidden 6.00000000 ZUT"; }))
      << w->wallet_page()->console()->toPlainText().toStdString();
  EXPECT_EQ(bar->exposed_label->text(), "Key exposed 0.00000000 ZUT");
  EXPECT_EQ(bar->safe_label->text(), "Quantum-safe 0.00000000 ZUT");
  EXPECT_EQ(bar->exposed_label->styleSheet(), quantum_exposed_qss(false));
  EXPECT_TRUE(bar->move_btn->isEnabled()) << bar->move_btn->toolTip().toStdString();

  // Spend from the legacy address, then fund it again: its new coin sits behind a revealed key.
  QString box;
  answer_next_box(&box);
  w->bridge().send_tx(QString::fromStdString(bob_addr), COIN, std::nullopt, AddressKind::p2pkh);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << w->wallet_page()->console()->toPlainText().toStdString();
  net.call("devnet.fund", {legacy, 0.5});
  ASSERT_TRUE(settle(*w, [&] { return bar->exposed_label->text() == "Key exposed 0.50000000 ZUT"; }))
      << bar->exposed_label->text().toStdString() << w->wallet_page()->console()->toPlainText().toStdString();
  EXPECT_EQ(bar->exposed_label->styleSheet(), quantum_exposed_qss(true));
  // The address table marks the legacy address, and only it.
  AddressesTab* addresses = w->wallet_page()->addresses();
  ASSERT_TRUE(settle(*w, [&] {
    for (int r = 0; r < row_count(addresses->table()); ++r)
      if (addresses->address_at(r) == legacy) return cell_tooltip(addresses->table(), r, 1).startsWith("Key exposed");
    return false;
  }));
  for (int r = 0; r < row_count(addresses->table()); ++r) {
    if (addresses->address_at(r) == legacy) continue;
    EXPECT_TRUE(cell_tooltip(addresses->table(), r, 1).isEmpty()) << addresses->address_at(r);
  }
  // The exposed total matches the chain: what the devnet holds for the legacy address.
  const Json unspent = net.call("blockchain.scripthash.listunspent", {script_to_scripthash(address_to_script(legacy))});
  int64_t on_chain = 0;
  for (const auto& u : unspent) on_chain += u["value"].get<int64_t>();
  EXPECT_EQ(on_chain, COIN / 2);

  // A failed write of the file broadcasts nothing: a second hard link (a backup tool's) makes
  // every save refuse.
  ASSERT_TRUE(
      settle(*w, [&] { return w->wallet()->balance_unconfirmed() == 0 && w->wallet()->balance_confirmed() > 0; }));
  w->wait_for_saves();
  const std::string link = path + ".backup";
  std::filesystem::create_hard_link(path, link);
  const size_t before = broadcast_count(seen);
  const auto spent = w->bridge().session.history.spent_scripts();
  const QString refused = "Could not save the wallet file: Wallet file has more than one hard link";
  const int refusals = w->wallet_page()->console()->toPlainText().count(refused);
  w->bridge().move_to_pq(move_candidates(*w->wallet(), w->bridge().chain_height(), spent, false), TxBuilder::FEE_RATE);
  ASSERT_TRUE(wait_for([&] { return w->wallet_page()->console()->toPlainText().count(refused) > refusals; }));
  EXPECT_EQ(broadcast_count(seen), before);
  std::filesystem::remove(link);

  // The move from the button: the dialog shows what goes, the user confirms at 2×.
  const auto coins = move_candidates(*w->wallet(), w->bridge().chain_height(), spent, false);
  int64_t total = 0;
  for (const auto& u : coins) total += u.value;
  const int64_t fee = TxBuilder::estimate_fee_typed(coins, 1, 2 * TxBuilder::FEE_RATE);
  QString dialog_total, dialog_fee, dialog_coins, review;
  QTimer::singleShot(50, [&] {
    std::function<void()> answer = [&] {
      auto* d = qobject_cast<QuantumDialog*>(QApplication::activeModalWidget());
      if (!d) return void(QTimer::singleShot(20, answer));
      d->fee_spin->setValue(2);
      dialog_coins = d->coins_label->text();
      dialog_total = d->total_label->text();
      dialog_fee = d->fee_label->text();
      zut::test::press_in_next_box("Send", &review);
      d->buttons->button(QDialogButtonBox::Ok)->click();
    };
    answer();
  });
  box.clear();
  ASSERT_TRUE(bar->move_btn->isEnabled());
  bar->move_btn->click();
  // The signed move is shown before it goes; its address only once the file holds the key.
  ASSERT_TRUE(wait_for([&] { return !review.isEmpty(); })) << w->wallet_page()->console()->toPlainText().toStdString();
  answer_next_box(&box);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << w->wallet_page()->console()->toPlainText().toStdString();
  EXPECT_TRUE(review.startsWith("Move " + QString::number(coins.size()) + " coins to a new post-quantum address"))
      << review.toStdString();
  EXPECT_TRUE(review.contains("\nArrives: " + format_coins(total - fee) + " ZUT\nFee: " + format_coins(fee) + " ZUT ("))
      << review.toStdString();
  EXPECT_TRUE(review.contains("\nTotal: " + format_coins(total) + " ZUT\nPaid from: Legacy and SegWit coins"));
  EXPECT_TRUE(review.endsWith("\nNo change returns to this wallet."));
  EXPECT_FALSE(review.contains("zutdev1z"));
  EXPECT_TRUE(box.contains("Transaction broadcast")) << box.toStdString();
  // The legacy, SegWit and quiet addresses, and the change of the earlier payment.
  std::set<std::string> from;
  for (const auto& u : coins) from.insert(u.address);
  EXPECT_EQ(from.size(), 4u);
  EXPECT_EQ(dialog_coins.toStdString(), std::to_string(coins.size()) + " coin(s) from 4 address(es)");
  EXPECT_EQ(dialog_total, format_coins(total) + " ZUT");
  EXPECT_TRUE(dialog_fee.startsWith(format_coins(fee) + " ZUT")) << dialog_fee.toStdString();
  {
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.hex.size(), before + 1);
    // The file held the new post-quantum address before the broadcast reached the server.
    EXPECT_TRUE(seen.file_held_outputs.back());
    const Transaction sweep = parse_transaction_hex(seen.hex.back());
    ASSERT_EQ(sweep.outputs.size(), 1u);
    EXPECT_EQ(script_kind(sweep.outputs[0].script), AddressKind::p2pq);
    EXPECT_EQ(sweep.outputs[0].value, total - fee);
    ASSERT_EQ(sweep.inputs.size(), coins.size());
    for (size_t i = 0; i < coins.size(); ++i)
      EXPECT_EQ(verify_input(sweep, i, coins[i].script, coins[i].value), std::nullopt) << i;
  }

  // Mined: every coin of the wallet sits on a post-quantum address. The line shows the last
  // refresh, which may have seen the list half read: it is waited for too.
  net.call("devnet.mine", {1});
  const auto moved = [&] {
    const auto utxos = w->wallet()->utxos();
    if (utxos.empty()) return false;
    for (const auto& u : utxos)
      if (u.height <= 0 || script_kind(u.script) != AddressKind::p2pq) return false;
    return bar->safe_label->text() == "Quantum-safe " + format_coins(total - fee) + " ZUT" &&
           bar->hidden_label->text() == "Key hidden 0.00000000 ZUT" &&
           bar->exposed_label->text() == "Key exposed 0.00000000 ZUT";
  };
  ASSERT_TRUE(settle(*w, moved)) << bar->exposed_label->text().toStdString()
                                 << w->wallet_page()->console()->toPlainText().toStdString();
  EXPECT_FALSE(bar->move_btn->isEnabled());
  EXPECT_EQ(bar->move_btn->toolTip(), "No confirmed legacy or SegWit coins to move");
  // The file holds the key: a wallet read back from it signs for the moved coins.
  {
    auto reread = ZUTWallet::load(path, PASSWORD);
    for (const auto& u : w->wallet()->utxos()) EXPECT_TRUE(reread->get_address_info(u.address)) << u.address;
  }

  // The moved coins can be spent again.
  box.clear();
  answer_next_box(&box);
  w->bridge().send_tx(QString::fromStdString(bob_addr), COIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !box.isEmpty(); })) << w->wallet_page()->console()->toPlainText().toStdString();
  EXPECT_TRUE(box.contains("Transaction broadcast")) << box.toStdString();
  net.call("devnet.mine", {1});
  const Json bob_history = net.call("blockchain.scripthash.get_history",
                                    {script_to_scripthash(address_to_script(bob_addr))});
  ASSERT_EQ(bob_history.size(), 2u);
  for (const auto& h : bob_history) EXPECT_GT(h["height"].get<int64_t>(), 0);
  w->wait_for_saves();
  w.reset();
  _set_oqs_candidates(std::nullopt);
}

TEST(QuantumBar, DisabledWithTheReasonAndRedOnlyWhenExposed) {
  QuantumBar bar;
  struct Case {
    int64_t height;
    bool lib;
    size_t coins;
    QString tooltip;
    bool enabled;
  };
  const Case cases[] = {
      {0, true, 3, "Post-quantum addresses unlock at block 50,000 (50,000 blocks remaining)", false},
      {49'999, true, 3, "Post-quantum addresses unlock at block 50,000 (1 blocks remaining)", false},
      {50'000, false, 3, "PQ addresses need the ML-DSA-44 signature library — install liboqs to enable them", false},
      {50'000, true, 0, "No confirmed legacy or SegWit coins to move", false},
      {50'000, true, 1, "Send every confirmed legacy and SegWit coin to a new post-quantum address", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip.toStdString());
    bar.show_report({}, c.height, c.lib, c.coins);
    EXPECT_EQ(bar.move_btn->isEnabled(), c.enabled);
    EXPECT_EQ(bar.move_btn->toolTip(), c.tooltip);
  }
  QuantumReport r;
  r.safe = 2 * COIN;
  r.hidden = 12'345;
  r.exposed = 1;
  bar.show_report(r, 60'000, true, 1);
  EXPECT_EQ(bar.safe_label->text(), "Quantum-safe 2.00000000 ZUT");
  EXPECT_EQ(bar.hidden_label->text(), "Key hidden 0.00012345 ZUT");
  EXPECT_EQ(bar.exposed_label->text(), "Key exposed 0.00000001 ZUT");
  EXPECT_EQ(bar.exposed_label->styleSheet(), quantum_exposed_qss(true));
  EXPECT_TRUE(quantum_exposed_qss(true).contains(palette::RED));
  EXPECT_FALSE(quantum_exposed_qss(false).contains(palette::RED));
  r.exposed = 0;
  bar.show_report(r, 60'000, true, 1);
  EXPECT_EQ(bar.exposed_label->styleSheet(), quantum_exposed_qss(false));
  // Coins whose exposure is not known have their own figure, shown only while there are some.
  EXPECT_TRUE(bar.unknown_label->isHidden());
  r.unknown = 3 * COIN;
  bar.show_report(r, 60'000, true, 1);
  EXPECT_FALSE(bar.unknown_label->isHidden());
  EXPECT_EQ(bar.unknown_label->text(), "Exposure unknown: 3.00000000 ZUT");
  r.unknown = 0;
  bar.show_report(r, 60'000, true, 1);
  EXPECT_TRUE(bar.unknown_label->isHidden());
}

TEST(QuantumDialog, RefusesWhatCannotCoverTheFeeAndSwitchesToExposedCoins) {
  auto w = ZUTWallet::from_mnemonic(ALICE);
  const std::string a = w->get_receive_address();
  const auto info = w->get_address_info(a);
  UTXO big{std::string(64, 'a'), 0, 3 * COIN, a, info->script, 10, 0, false};
  UTXO small{std::string(64, 'b'), 0, 1'019'599, a, info->script, 10, 0, false};
  QuantumDialog d({big, small}, {small});
  EXPECT_EQ(d.coins_label->text(), "2 coin(s) from 1 address(es)");
  EXPECT_EQ(d.total_label->text(), "3.01019599 ZUT");
  // 12 + 2 × 150 + 34 = 346 bytes.
  EXPECT_TRUE(d.fee_label->text().startsWith("0.00034600 ZUT")) << d.fee_label->text().toStdString();
  d.fee_spin->setValue(200);
  EXPECT_TRUE(d.fee_label->text().startsWith("0.06920000 ZUT"));
  EXPECT_TRUE(d.buttons->button(QDialogButtonBox::Ok)->isEnabled());
  d.fee_spin->setValue(1);
  d.only_exposed->setChecked(true);
  EXPECT_EQ(d.coins_label->text(), "1 coin(s) from 1 address(es)");
  EXPECT_FALSE(d.buttons->button(QDialogButtonBox::Ok)->isEnabled());
  EXPECT_TRUE(d.refusal_label->text().startsWith("Cannot move 0.01019599 ZUT"))
      << d.refusal_label->text().toStdString();
  // Nothing exposed: the choice is not offered.
  QuantumDialog none({big}, {});
  EXPECT_FALSE(none.only_exposed->isEnabled());
  EXPECT_FALSE(none.get_result());
  EXPECT_TRUE(none.exposed_note->isHidden());
  // Exposure not known: not offered either, and the dialog says why.
  QuantumReport unknown;
  unknown.unknown = COIN;
  QuantumDialog blocked({big, small}, {small}, only_exposed_refusal(unknown));
  EXPECT_FALSE(blocked.only_exposed->isEnabled());
  EXPECT_FALSE(blocked.exposed_note->isHidden());
  EXPECT_TRUE(blocked.exposed_note->text().startsWith("Exposure unknown: 1.00000000 ZUT"));
  EXPECT_EQ(blocked.only_exposed->toolTip(), blocked.exposed_note->text());
}

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv, ZUT_DEVNET); }
