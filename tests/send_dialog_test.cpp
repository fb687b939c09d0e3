// The send dialog driven as a user would (offscreen): its figures, its checks, MAX against the
// real builder, and the whole payment from the window to a fake Electrum server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <atomic>
#include <mutex>
#include <random>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "gui/dialogs/send_dialog.h"
#include "gui/theme.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/gui_main.h"
#include "core/transaction/parse.h"
#include "tests/support/gui_wait.h"
#include "tests/support/modal_script.h"
#include "tests/support/phrases.h"
#include "tests/support/served_coin.h"

using namespace zut;
using zut::test::FakeElectrumServer;
using zut::test::FakeReply;

namespace {

using zut::test::coin;
using zut::test::PHRASE;
using zut::test::txid_of;
const std::string RECIPIENT = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";
const std::optional<std::string> AUTO;

using zut::test::wait_for;

std::optional<AddressKind> kind_of(const std::optional<std::string>& kind) {
  return kind ? parse_kind(*kind) : std::nullopt;
}

// The window's modals answered as a user who goes on would: boxes closed with OK, and "Send"
// pressed in the review before a payment.
struct Modals : zut::test::ModalScript {
  Modals() { press = "Send"; }
};

// Presses "↑ Send" and hands back the warning it gave (empty when the dialog took the request:
// it accepted, or, with the window's bridge not started, said the wallet is not connected).
QString press_send(SendDialog& d) {
  Modals modals;
  d.buttons->button(QDialogButtonBox::Ok)->click();
  wait_for([&] { return !modals.boxes.empty() || d.result() == QDialog::Accepted; });
  if (modals.boxes.empty()) return {};
  EXPECT_EQ(modals.boxes[0].title, "Error");
  if (d.get_result() && modals.boxes[0].text.startsWith("The wallet is not connected to a server yet")) return {};
  return modals.boxes[0].text;
}

void select_kind(SendDialog& d, const std::optional<std::string>& kind) {
  d.coin_combo->setCurrentIndex(kind ? d.coin_combo->findData(QString::fromStdString(*kind)) : 0);
}

// A window (its bridge not started) showing a wallet with addresses of every kind, and a tip.
class SendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    legacy = wallet->get_all_addresses()[0];
    legacy2 = wallet->get_all_addresses()[1];
    segwit = wallet->new_address(AddressKind::p2wpkh);
    pq = wallet->new_address(AddressKind::p2pq);
    w.set_wallet(std::move(wallet));
    w.bridge().session.net.height.store(TIP);
  }
  void TearDown() override { _set_oqs_candidates(std::nullopt); }

  void plant(const std::string& address, std::vector<UTXO> coins, int64_t unconfirmed = 0) {
    int64_t confirmed = 0;
    for (const auto& c : coins)
      if (c.height > 0) confirmed += c.value;
    w.wallet()->_replace_address_state(w.wallet()->get_address_info(address)->scripthash, {confirmed, unconfirmed},
                                       coins, std::nullopt);
    // The dialog takes its figures from the window's reading, as after a synchronisation.
    w._refresh_ui();
  }
  // 5 legacy, 3 SegWit, 2 post-quantum coins, all confirmed and mature.
  void plant_plain() {
    plant(legacy, {coin(1, 3 * COIN), coin(2, 2 * COIN)});
    plant(segwit, {coin(3, 3 * COIN)});
    plant(pq, {coin(4, 2 * COIN)});
  }

  static constexpr int64_t TIP = 1000;
  ZUTWalletWindow w;
  std::string legacy, legacy2, segwit, pq;
};

}  // namespace

TEST_F(SendFixture, PreselectedKindFixesTheComboAndTheAvailableFigure) {
  plant_plain();
  // Beside the mature PQ coin: a maturing PQ reward, an unconfirmed PQ coin, a pending spend.
  plant(pq, {coin(4, 2 * COIN), coin(5, 4 * COIN, TIP - 10, true), coin(6, COIN / 2, 0)}, -COIN);
  SendDialog d(w.wallet(), &w, AddressKind::p2pq);
  EXPECT_EQ(d.windowTitle(), "Send ZUT");
  EXPECT_EQ(d._height, TIP);
  EXPECT_EQ(d.bal_label->text(), "Available: 2.00000000 ZUT");
  EXPECT_TRUE(d.coin_combo->isEnabled());  // another kind may still be chosen
  EXPECT_EQ(d.coin_type(), std::optional<AddressKind>(AddressKind::p2pq));
  EXPECT_EQ(d.coin_hint->text(),
            "⚠ Post-quantum inputs carry a ~2.4 KB signature: the fee is roughly 4.6× higher than for Legacy coins "
            "(≈0.00097500 ZUT per input). Change returns to a PQ address.");
  const QStringList entries = {"Auto — cheapest first (10.0000 ZUT)", "Legacy R…  (5.0000 ZUT)",
                               "SegWit zut1q…  (3.0000 ZUT)", "PQ zut1z…  (2.0000 ZUT)"};
  for (int i = 0; i < entries.size(); ++i) EXPECT_EQ(d.coin_combo->itemText(i), entries[i]);
  EXPECT_EQ(d.fee_total_label->text(), "≈ 0.00105500 ZUT");
  EXPECT_EQ(d.fee_value_label->text(), "Recommended");
}

TEST_F(SendFixture, AvailableIsWhatTheChosenKindMayTake) {
  plant_plain();
  plant(legacy2, {coin(7, COIN, TIP - 5, true)}, -COIN / 2);  // a maturing reward, a pending spend
  SendDialog d(w.wallet(), &w);
  EXPECT_TRUE(d.coin_combo->isEnabled());
  EXPECT_EQ(d.coin_combo->currentIndex(), 0);
  EXPECT_EQ(d.coin_type(), std::nullopt);
  // The eligible coins: 10 (the reward is still maturing). A payment's spent coins leave the list
  // when it is sent, so the pending half coin is no further deduction.
  EXPECT_EQ(d.bal_label->text(), "Available: 10.00000000 ZUT");
  EXPECT_EQ(d.coin_hint->text(),
            "Spends cheapest coins first (Legacy → SegWit → PQ), keeping quantum-safe coins untouched when possible.");
  select_kind(d, "p2wpkh");
  EXPECT_EQ(d.coin_hint->text(), "SegWit inputs are the cheapest to spend. Change returns to a SegWit address.");
  EXPECT_EQ(d.fee_total_label->text(), "≈ 0.00014800 ZUT");
  EXPECT_EQ(d.bal_label->text(), "Available: 3.00000000 ZUT");
  select_kind(d, "p2pkh");
  EXPECT_EQ(d.coin_hint->text(), "Legacy inputs. Change returns to a Legacy address.");
  EXPECT_EQ(d.bal_label->text(), "Available: 5.00000000 ZUT");
}

// A link handed over before the wallet's first synchronisation opens Send at once, with what the
// wallet knows then; the figures fill in while it is open, as the synchronisation brings them.
TEST_F(SendFixture, LinkBeforeTheFirstSynchronisationFillsInLater) {
  w._refresh_ui();
  Modals modals;
  QString before, after, auto_after;
  modals.then([&](QWidget* dialog) {
    auto* d = qobject_cast<SendDialog*>(dialog);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(wait_for([&] { return d->addr_edit->text() == QString::fromStdString(RECIPIENT); }));
    before = d->bal_label->text();
    plant_plain();  // the synchronisation's answers arrive
    after = d->bal_label->text();
    auto_after = d->coin_combo->itemText(0);
    d->reject();
  });
  ASSERT_TRUE(w.open_payment_link(QString::fromStdString("zut:" + RECIPIENT + "?amount=0.1")));
  ASSERT_TRUE(wait_for([&] { return !after.isEmpty(); }));
  EXPECT_EQ(before, "Available: 0.00000000 ZUT");
  EXPECT_EQ(after, "Available: 10.00000000 ZUT");
  EXPECT_EQ(auto_after, "Auto — cheapest first (10.0000 ZUT)");
}

TEST_F(SendFixture, FeeFiguresForAnEmptyAmount) {
  struct Case {
    std::optional<std::string> kind;
    int multiplier;
    const char* fee;
    const char* tag;
  };
  const Case cases[] = {
      {AUTO, 1, "≈ 0.00023000 ZUT", "Recommended"},           {"p2pkh", 1, "≈ 0.00023000 ZUT", "Recommended"},
      {"p2wpkh", 1, "≈ 0.00014800 ZUT", "Recommended"},       {"p2pq", 1, "≈ 0.00105500 ZUT", "Recommended"},
      {AUTO, 200, "≈ 0.04600000 ZUT", "Higher priority"},     {"p2pkh", 200, "≈ 0.04600000 ZUT", "Higher priority"},
      {"p2wpkh", 200, "≈ 0.02960000 ZUT", "Higher priority"}, {"p2pq", 200, "≈ 0.21100000 ZUT", "Higher priority"},
  };
  plant_plain();
  SendDialog d(w.wallet(), &w);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.value_or("auto") + " ×" + std::to_string(c.multiplier));
    select_kind(d, c.kind);
    d.fee_slider->setValue(c.multiplier);
    EXPECT_EQ(d.fee_total_label->text(), c.fee);
    EXPECT_EQ(d.fee_value_label->text(), c.tag);
    EXPECT_EQ(d._fee_rate_sat_kb(), c.multiplier * TxBuilder::FEE_RATE);
  }
}

// The post-quantum hint's figures are the estimator's at the multiplier in force, and follow it:
// one input's bytes, and the one-input, two-output fee against Legacy's, the very figures the
// dialog shows for an empty amount.
TEST_F(SendFixture, PostQuantumHintFollowsTheEstimator) {
  plant_plain();
  SendDialog d(w.wallet(), &w);
  select_kind(d, "p2pq");
  const QRegularExpression figures(
      "^⚠ Post-quantum inputs carry a ~2\\.4 KB signature: the fee is roughly ([0-9.]+)× higher than for Legacy "
      "coins \\(≈([0-9.]+) ZUT per input\\)\\. Change returns to a PQ address\\.$");
  const std::pair<int, bool> steps[] = {{200, true}, {1, false}};  // (multiplier, by the slider)
  for (const auto& [multiplier, slider] : steps) {
    SCOPED_TRACE(multiplier);
    if (slider)
      d.fee_slider->setValue(multiplier);
    else
      d.fee_spin->setValue(multiplier);
    const int64_t rate = multiplier * TxBuilder::FEE_RATE;
    const int64_t per_input = fee_for_size(TxBuilder::INPUT_VSIZE(AddressKind::p2pq), rate);
    const int64_t pq = fee_for_size(TX_OVERHEAD + TxBuilder::INPUT_VSIZE(AddressKind::p2pq) + 2 * P2PKH_OUTPUT_SIZE,
                                    rate);
    const int64_t legacy = TxBuilder::estimate_fee(1, 2, rate);
    const QRegularExpressionMatch m = figures.match(d.coin_hint->text());
    ASSERT_TRUE(m.hasMatch()) << d.coin_hint->text().toStdString();
    EXPECT_EQ(m.captured(1), QString::number(static_cast<double>(pq) / legacy, 'f', 1));
    EXPECT_EQ(m.captured(2), format_coins(per_input));

    // The ratio is that of the dialog's own estimates.
    EXPECT_EQ(d.fee_total_label->text(), "≈ " + format_coins(pq) + " ZUT");
    select_kind(d, "p2pkh");
    EXPECT_EQ(d.fee_total_label->text(), "≈ " + format_coins(legacy) + " ZUT");
    select_kind(d, "p2pq");
  }
}

TEST_F(SendFixture, EstimateFollowsTheSelection) {
  plant_plain();
  SendDialog d(w.wallet(), &w);
  // Legacy 3 + 2 cover 4 coins: two legacy inputs. 6 coins need the SegWit coin too; 20 cannot
  // be covered and shows the one-input figure.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "≈ 0.00023000 ZUT"}, {"4", "≈ 0.00038000 ZUT"}, {"6", "≈ 0.00044800 ZUT"}, {"20", "≈ 0.00023000 ZUT"}};
  for (const auto& [amount, fee] : cases) {
    d.amt_edit->setText(amount);
    EXPECT_EQ(d.fee_total_label->text(), fee) << amount;
  }
}

TEST_F(SendFixture, SliderAndSpinFollowEachOtherWithOneUpdate) {
  SendDialog d(w.wallet(), &w);
  EXPECT_EQ(d.fee_spin->value(), 1);
  EXPECT_EQ(d.fee_slider->value(), 1);
  EXPECT_EQ(d.fee_spin->suffix(), "×");
  EXPECT_EQ(d.fee_slider->tickInterval(), 20);
  int runs = d._fee_display_runs;
  d.fee_slider->setValue(60);
  EXPECT_EQ(d.fee_spin->value(), 60);
  EXPECT_EQ(d._fee_display_runs, runs + 1);
  d.fee_spin->setValue(61);
  EXPECT_EQ(d.fee_slider->value(), 61);
  EXPECT_EQ(d._fee_display_runs, runs + 2);
  d.fee_spin->setValue(500);  // beyond the range: held at 200
  EXPECT_EQ(d.fee_spin->value(), 200);
  EXPECT_EQ(d.fee_slider->value(), 200);
  d.reset_btn->click();
  EXPECT_EQ(d.fee_spin->value(), 1);
  EXPECT_EQ(d.fee_slider->value(), 1);
  EXPECT_EQ(d.fee_value_label->text(), "Recommended");
  runs = d._fee_display_runs;
  d.reset_btn->click();  // already recommended: nothing happens
  EXPECT_EQ(d._fee_display_runs, runs);
}

TEST_F(SendFixture, AmountTextsThatAreRefused) {
  plant_plain();
  SendDialog d(w.wallet(), &w, AddressKind::p2pkh);
  d.addr_edit->setText(QString::fromStdString(RECIPIENT));
  for (const char* text : {"abc", "0", "-1", "nan", "NaN", "inf", "-inf", "1e400", "1e5", "0.000000001", "0x10", "1,5",
                           "", ".", "+1", "0.00000000"}) {
    SCOPED_TRACE(text);
    d.amt_edit->setText(text);
    // Estimated as an empty amount: the one-input figure.
    EXPECT_EQ(d.fee_total_label->text(), "≈ 0.00023000 ZUT");
    EXPECT_EQ(press_send(d), "Enter valid amount");
    EXPECT_FALSE(d.get_result());
    EXPECT_EQ(d.amt_edit->text(), text);  // left as typed
  }
  // The address is tested first; blanks alone are no address.
  d.addr_edit->setText("   ");
  d.amt_edit->setText("abc");
  EXPECT_EQ(press_send(d), "Enter recipient address");
  EXPECT_FALSE(d.get_result());
  // An address the builder cannot pay is refused here, in the builder's words, before the amount.
  for (const char* text : {"nonsense", "R1111111111111111111111111111111111",
                           "zut1zw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7k7grplx"}) {
    SCOPED_TRACE(text);
    d.addr_edit->setText(text);
    EXPECT_EQ(press_send(d), QString("Unknown address format: ") + text);
    EXPECT_FALSE(d.get_result());
  }
  // More than the available legacy coins, by a base unit or by far more than int64 holds.
  d.addr_edit->setText(QString::fromStdString(RECIPIENT));
  for (const char* text : {"5.00000001", "99999999999999999999999"}) {
    d.amt_edit->setText(text);
    EXPECT_EQ(d.fee_total_label->text(), "≈ 0.00023000 ZUT");
    EXPECT_EQ(press_send(d), "Insufficient balance");
    EXPECT_FALSE(d.get_result());
  }
}

TEST_F(SendFixture, AvailableAmountPassesTheDialogButNotTheBuilder) {
  plant_plain();
  SendDialog d(w.wallet(), &w);
  d.addr_edit->setText("  " + QString::fromStdString(RECIPIENT) + " ");
  d.amt_edit->setText("10.00000000");
  EXPECT_EQ(press_send(d), "");
  ASSERT_TRUE(d.get_result());
  EXPECT_EQ(d.get_result()->address, QString::fromStdString(RECIPIENT));
  EXPECT_EQ(d.get_result()->amount, 10 * COIN);
  EXPECT_EQ(d.get_result()->fee_rate, TxBuilder::FEE_RATE);
  try {
    TxBuilder().build_from_wallet(*w.wallet(), RECIPIENT, d.get_result()->amount, d.get_result()->fee_rate, TIP,
                                  d.coin_type());
    FAIL() << "the fee is not covered";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Insufficient spendable balance: need 10.00", 0), 0u) << e.what();
  }
}

TEST_F(SendFixture, MultiplierSevenReachesTheResultAndTheConsole) {
  plant_plain();
  Modals modals;
  modals.then([&](QWidget* dialog) {
    auto* d = qobject_cast<SendDialog*>(dialog);
    ASSERT_NE(d, nullptr);
    d->addr_edit->setText(QString::fromStdString(RECIPIENT));
    d->amt_edit->setText("1.5");
    d->fee_spin->setValue(7);
    EXPECT_EQ(d->_fee_rate_sat_kb(), 700'000);
    d->buttons->button(QDialogButtonBox::Ok)->click();
    // The bridge is not started: the dialog says so and stays open until it is closed.
    ASSERT_TRUE(wait_for([&] { return modals.boxes.size() == 1; }));
    EXPECT_TRUE(modals.boxes[0].text.startsWith("The wallet is not connected to a server yet"));
    EXPECT_TRUE(d->isVisible());
    d->reject();
  });
  w.wallet_page()->_send();
  EXPECT_TRUE(w.wallet_page()->console()->toPlainText().contains(
      QString::fromStdString("Sending 1.50000000 ZUT to " + RECIPIENT + " (fee priority: 7×)...")))
      << w.wallet_page()->console()->toPlainText().toStdString();
}

TEST_F(SendFixture, CancelAfterAFailedTestSendsNothing) {
  plant_plain();
  Modals modals;
  modals.then([&](QWidget* dialog) {
    auto* d = qobject_cast<SendDialog*>(dialog);
    ASSERT_NE(d, nullptr);
    d->amt_edit->setText("1");
    d->buttons->button(QDialogButtonBox::Ok)->click();  // no address: refused, stays open
    ASSERT_TRUE(wait_for([&] { return modals.boxes.size() == 1; }));
    EXPECT_TRUE(d->isVisible());
    d->buttons->button(QDialogButtonBox::Cancel)->click();
  });
  w.wallet_page()->_send();
  ASSERT_EQ(modals.boxes.size(), 1u);
  EXPECT_EQ(modals.boxes[0].text, "Enter recipient address");
  EXPECT_FALSE(w.wallet_page()->console()->toPlainText().contains("Sending"));

  // No wallet: nothing opens.
  ZUTWalletWindow empty;
  empty.wallet_page()->_send();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A payment link pasted into the address field fills address and amount; its label and message
// show under the field as plain text, and the payment still goes through the dialog's checks.
TEST_F(SendFixture, PastedLinkFillsAddressAndAmount) {
  plant_plain();
  SendDialog d(w.wallet(), &w);
  d.show();
  const QString recipient = QString::fromStdString(RECIPIENT);
  QApplication::clipboard()->setText(
      " ZUT:" + recipient.toUpper() +
      "?amount=1.5&label=%3Cb%3EShop%3C%2Fb%3E&message=Thanks%0A%3Ca%20href%3Dx%3Ey&x=1");
  d.addr_edit->setFocus();
  d.addr_edit->paste();
  ASSERT_TRUE(wait_for([&] { return d.addr_edit->text() == recipient; })) << d.addr_edit->text().toStdString();
  EXPECT_EQ(d.amt_edit->text(), "1.50000000");
  EXPECT_TRUE(d.link_info->isVisible());
  EXPECT_EQ(d.link_info->textFormat(), Qt::PlainText);
  // The message's line break is the link's, not the dialog's: it is shown escaped.
  EXPECT_EQ(d.link_info->text(), "Label: <b>Shop</b>\nMessage: Thanks\\u000a<a href=x>y");
  EXPECT_FALSE(d.link_warning->isVisible());
  EXPECT_EQ(d.fee_total_label->text(), "≈ 0.00023000 ZUT");  // the amount's estimate ran
  EXPECT_EQ(press_send(d), "");
  ASSERT_TRUE(d.get_result());
  EXPECT_EQ(d.get_result()->address, recipient);
  EXPECT_EQ(d.get_result()->amount, 150'000'000);

  // A link without an amount keeps the one typed; an address typed over it drops its texts.
  SendDialog e(w.wallet(), &w);
  e.show();
  e.amt_edit->setText("2");
  e.addr_edit->setText("zut:" + recipient + "?label=Rent");
  ASSERT_TRUE(wait_for([&] { return e.addr_edit->text() == recipient; }));
  EXPECT_EQ(e.amt_edit->text(), "2");
  EXPECT_EQ(e.link_info->text(), "Label: Rent");
  e.addr_edit->setText(QString::fromStdString(legacy2));
  EXPECT_FALSE(e.link_info->isVisible());

  // Typed key by key: the field keeps the link while the typing goes on, and pays its address.
  SendDialog t(w.wallet(), &w);
  t.show();
  const QString typed = "zut:" + recipient + "?amount=0.75&message=Hi";
  QTest::keyClicks(t.addr_edit, typed);
  QApplication::processEvents();
  EXPECT_EQ(t.addr_edit->text(), typed);
  EXPECT_EQ(t.amt_edit->text(), "0.75000000");
  EXPECT_EQ(t.link_info->text(), "Message: Hi");
  EXPECT_EQ(press_send(t), "");
  ASSERT_TRUE(t.get_result());
  EXPECT_EQ(t.get_result()->address, recipient);
  EXPECT_EQ(t.get_result()->amount, 75'000'000);
}

// A link that does not read is left in the field with its reason under it, and "↑ Send" refuses
// it with that reason; nothing is filled in.
TEST_F(SendFixture, LinksThatAreRefusedSayWhy) {
  plant_plain();
  const std::string devnet = pubkey_to_p2pkh_address(
      from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"), ZUT_DEVNET);
  const struct {
    std::string link;
    std::string reason;
  } cases[] = {
      {"zut:" + devnet + "?amount=1", "Payment link: the address " + devnet + " is for devnet, not for mainnet"},
      {"zut:" + RECIPIENT + "?amount=1&amount=2", "Payment link: amount is given twice"},
      {"zut:" + RECIPIENT + "?amount=1e2",
       "Payment link: amount \"1e2\" is not a number of coins with at most 8 decimals"},
      {"zut:" + RECIPIENT + "?amount=21000000.1", "Payment link: amount is above the supply of 21000000 ZUT"},
      {"zut:" + RECIPIENT + "?req-escrow=1",
       "Payment link: it requires \"req-escrow\", which this wallet does not know"},
      {"zut:" + RECIPIENT + "?label=%FF", "Payment link: label is not UTF-8 text"},
      {"zut:" + RECIPIENT + "?message=" + std::string(100'000, 'x'), "Payment link: longer than 4096 characters"},
  };
  SendDialog d(w.wallet(), &w);
  d.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 100));
    d.amt_edit->setText("0.1");
    d.addr_edit->setText(QString::fromStdString(c.link));
    QApplication::processEvents();
    EXPECT_TRUE(d.link_warning->isVisible());
    EXPECT_EQ(d.link_warning->textFormat(), Qt::PlainText);
    EXPECT_EQ(d.link_warning->text(), QString::fromStdString("⚠ " + c.reason));
    EXPECT_FALSE(d.link_info->isVisible());
    EXPECT_EQ(d.amt_edit->text(), "0.1");
    EXPECT_EQ(press_send(d), QString::fromStdString(c.reason));
    EXPECT_FALSE(d.get_result());
  }
  d.addr_edit->setText(QString::fromStdString(RECIPIENT));
  EXPECT_FALSE(d.link_warning->isVisible());
}

// MAX fills in an amount the builder pays, and no base unit more, for every kind and
// multiplier, with and without maturing rewards among the coins.
TEST_F(SendFixture, MaxIsTheLargestAmountTheBuilderPays) {
  for (bool rewards : {false, true}) {
    SCOPED_TRACE(rewards ? "with maturing rewards" : "plain");
    plant(legacy, {coin(1, 3 * COIN), coin(2, 2 * COIN), coin(8, 12'345'678)});
    plant(segwit, {coin(3, 3 * COIN), coin(9, 1'500'000)});
    plant(pq, {coin(4, 2 * COIN), coin(10, 7 * COIN / 10)});
    if (rewards) {
      plant(legacy2, {coin(11, 50 * COIN, TIP - 3, true), coin(12, 50 * COIN, TIP - 40, true)});
      plant(w.wallet()->new_address(AddressKind::p2pq), {coin(13, 50 * COIN, TIP, true)});
    }
    SendDialog d(w.wallet(), &w);
    for (int multiplier : {1, 37, 200}) {
      for (const auto& kind : {AUTO, std::optional<std::string>("p2pkh"), std::optional<std::string>("p2wpkh"),
                               std::optional<std::string>("p2pq")}) {
        SCOPED_TRACE(kind.value_or("auto") + " ×" + std::to_string(multiplier));
        d.fee_spin->setValue(multiplier);
        select_kind(d, kind);
        d.max_btn->click();
        const auto amount = parse_amount(d.amt_edit->text().toStdString());
        ASSERT_TRUE(amount);
        const int64_t units = *amount;
        ASSERT_GT(units, 0);
        const int64_t rate = d._fee_rate_sat_kb();
        Transaction tx = TxBuilder().build_from_wallet(*w.wallet(), RECIPIENT, units, rate, TIP, kind_of(kind));
        EXPECT_EQ(tx.outputs[0].value, units);
        EXPECT_EQ(d.fee_total_label->text(), "≈ " + format_coins(paid_fee(tx)) + " ZUT");
        EXPECT_THROW(TxBuilder().build_from_wallet(*w.wallet(), RECIPIENT, units + 1, rate, TIP, kind_of(kind)),
                     InvalidValue);
        EXPECT_LE(units, d._balance);  // the dialog lets it through
      }
    }
  }
}

TEST_F(SendFixture, MaxWithNothingPayable) {
  plant(segwit, {coin(1, 1'010'000)});  // covers the dust limit but not its fee on top
  SendDialog d(w.wallet(), &w);
  d.amt_edit->setText("1");
  d.max_btn->click();
  EXPECT_EQ(d.amt_edit->text(), "0.00000000");
  select_kind(d, "p2pq");  // no coins of that kind at all
  d.max_btn->click();
  EXPECT_EQ(d.amt_edit->text(), "0.00000000");
}

// The search itself, on coin sets where the builder's passes do unusual things: a lone SegWit
// coin (its first guess is above its own fee), coins worth less than their own fee, many small
// coins; checked against the real builder on random sets.
TEST_F(SendFixture, MaxMatchesTheBuilderOnRandomCoinSets) {
  std::mt19937_64 rng(17);
  const std::vector<std::string> addresses = {legacy, legacy2, segwit, w.wallet()->new_address(AddressKind::p2wpkh)};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    for (const auto& a : addresses) plant(a, {});
    // Every fifth set: many coins barely above their own input fee at the highest rate, where
    // the builder's fee passes keep growing and can run out.
    const bool crowd = round % 5 == 4;
    const int n = crowd ? 20 + static_cast<int>(rng() % 30) : 1 + static_cast<int>(rng() % 12);
    const bool tiny = round % 3 == 0;  // values around the per-input fee at low rates
    std::map<std::string, std::vector<UTXO>> by_address;
    for (int i = 0; i < n; ++i) {
      const int64_t value = crowd  ? 3'200'000 + static_cast<int64_t>(rng() % 5'000'000)
                            : tiny ? 500'000 + static_cast<int64_t>(rng() % 4'000'000)
                                   : 1'000'000 + static_cast<int64_t>(rng() % (5 * COIN));
      by_address[addresses[rng() % addresses.size()]].push_back(coin(100 + i, value));
    }
    for (const auto& [a, coins] : by_address) plant(a, coins);
    const int64_t rate = (crowd ? 200 : 1 + static_cast<int64_t>(rng() % 200)) * TxBuilder::FEE_RATE;
    const std::optional<std::string> kind = round % 4 == 0
                                                ? std::optional<std::string>("p2wpkh")
                                                : (round % 4 == 1 ? std::optional<std::string>("p2pkh") : AUTO);
    std::vector<UTXO> eligible;
    for (const auto& u : w.wallet()->utxos())
      if (!kind || kind_name(ZUTWallet::utxo_type(u)) == *kind) eligible.push_back(u);
    const CoinPlan plan = CoinPlan::of_coins(eligible, kind_of(kind), rate);
    const int64_t best = plan.max_amount(INT64_MAX);
    auto built = [&](int64_t units) -> std::optional<Transaction> {
      try {
        return TxBuilder().build_from_wallet(*w.wallet(), RECIPIENT, units, rate, TIP, kind_of(kind));
      } catch (const InvalidValue&) {
        return std::nullopt;
      }
    };
    auto pays = [&](int64_t units) { return built(units).has_value(); };
    if (best > 0) {
      // What the dialog shows as fee is what the built transaction pays, at MAX and below it.
      if (const auto at_max = built(best)) {
        EXPECT_EQ(plan.fee_of(best), paid_fee(*at_max)) << best;
      } else {
        ADD_FAILURE() << "MAX " << best << " is not paid";
      }
      const int64_t some = DUST_THRESHOLD +
                           static_cast<int64_t>(rng() % static_cast<uint64_t>(best - DUST_THRESHOLD + 1));
      if (const auto tx = built(some)) {
        EXPECT_EQ(plan.fee_of(some), paid_fee(*tx)) << some;
      }
    }
    EXPECT_FALSE(pays(std::max(best + 1, DUST_THRESHOLD))) << best;
    // No larger prefix-paying amount was missed.
    int64_t total = 0;
    for (const auto& u : eligible) total += u.value;
    for (int64_t probe :
         {total, total - TxBuilder::estimate_fee(1, 2, rate), total - TxBuilder::estimate_fee_typed(eligible, 2, rate)})
      if (probe > best) {
        EXPECT_FALSE(pays(probe)) << probe;
      }
  }
  // A lone SegWit coin at multiplier 1: the builder first reserves a legacy input's 23,000.
  for (const auto& a : addresses) plant(a, {});
  plant(segwit, {coin(1, 2 * COIN)});
  const CoinPlan lone = CoinPlan::of_coins(w.wallet()->utxos(), std::nullopt, TxBuilder::FEE_RATE);
  EXPECT_EQ(lone.max_amount(INT64_MAX), 2 * COIN - 23'000);
  EXPECT_EQ(lone.max_amount(COIN), COIN);
}

// ---- The whole path, against a fake Electrum server ----

namespace {

// The broadcasts of a served coin's chain (tests/support/served_coin.h), and the coin's funding.
struct ServedCoin {
  std::mutex m;
  std::vector<std::string> broadcasts;
  zut::test::FundingTx funding;
};

void serve_coin(FakeElectrumServer& server, const std::string& address, int64_t value, ServedCoin& record) {
  record.funding = zut::test::serve_coin(server, address, value, [&record](const Json& params) {
    std::lock_guard lock(record.m);
    record.broadcasts.push_back(params[0].get<std::string>());
    return FakeReply::ok(nullptr);  // not a txid: the window names the local one
  });
}

}  // namespace

TEST(SendPath, FromTheWindowToTheServerAndBack) {
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  struct Case {
    const char* kind;
    std::optional<std::string> filter;
    const char* amount;
    int multiplier;
    bool by_link = false;  // handed to the window as a payment link, as a second process does
  };
  const Case cases[] = {{"p2pkh", std::nullopt, "1.25", 3},
                        {"p2pq", std::string("p2pq"), "0.5", 1},
                        {"p2pkh", std::nullopt, "0.75", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeElectrumServer server;
    ServedCoin record;
    QTemporaryDir dir;
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    const std::string from = std::string(c.kind) == "p2pq" ? wallet->new_address(AddressKind::p2pq)
                                                           : wallet->get_receive_address();
    serve_coin(server, from, 3 * COIN, record);
    ZUTWalletWindow w;
    w.bridge().servers = {{"127.0.0.1", server.port(), false}};
    w.set_wallet(std::move(wallet));
    w.use_file(dir.filePath("w.zutw"), "send test password");
    w._show_wallet();
    ASSERT_TRUE(wait_for([&] { return w.wallet_page()->console()->toPlainText().contains("Sync done"); }));
    ASSERT_TRUE(wait_for([&] { return w.bridge().chain_height() == 100; }));
    w.wallet_page()->addresses()->_set_addr_filter(kind_of(c.filter));

    Modals modals;
    modals.then([&](QWidget* dialog) {
      auto* d = qobject_cast<SendDialog*>(dialog);
      ASSERT_NE(d, nullptr);
      // The filter chooses "Pay from" and says so; the combo stays the user's.
      EXPECT_TRUE(d->coin_combo->isEnabled());
      EXPECT_EQ(!d->filter_note->isHidden(), c.filter.has_value());
      if (c.by_link) {
        // Filled from the link; the review before the broadcast comes all the same.
        ASSERT_TRUE(wait_for([&] { return d->addr_edit->text() == QString::fromStdString(RECIPIENT); }));
        EXPECT_EQ(d->amt_edit->text(), format_coins(*parse_amount(c.amount)));
      } else {
        d->addr_edit->setText(QString::fromStdString(RECIPIENT));
        d->amt_edit->setText(c.amount);
      }
      d->fee_slider->setValue(c.multiplier);
      d->buttons->button(QDialogButtonBox::Ok)->click();
    });
    const int syncs = w.wallet_page()->console()->toPlainText().count("Sync done");
    if (c.by_link)
      ASSERT_TRUE(w.open_payment_link(QString::fromStdString("zut:" + RECIPIENT + "?amount=" + c.amount)));
    else
      w.wallet_page()->_send();
    ASSERT_TRUE(wait_for([&] { return modals.boxes.size() == 2; }))
        << w.wallet_page()->console()->toPlainText().toStdString();
    EXPECT_EQ(modals.boxes[0].title, "Confirm payment");
    EXPECT_EQ(modals.boxes[1].title, "Sent");
    // The follow-up synchronisation, two seconds after the broadcast.
    EXPECT_TRUE(wait_for([&] { return w.wallet_page()->console()->toPlainText().count("Sync done") > syncs; }));
    w.wait_for_saves();

    std::string hex;
    {
      std::lock_guard lock(record.m);
      ASSERT_EQ(record.broadcasts.size(), 1u);
      hex = record.broadcasts[0];
    }
    const Transaction tx = parse_transaction_hex(hex);
    const int64_t amount = *parse_amount(c.amount);
    ASSERT_EQ(tx.outputs.size(), 2u);
    EXPECT_EQ(tx.outputs[0].script, address_to_script(RECIPIENT));
    EXPECT_EQ(tx.outputs[0].value, amount);
    ASSERT_EQ(tx.inputs.size(), 1u);
    EXPECT_EQ(tx.inputs[0].txid, record.funding.txid);
    // The change goes back to the same kind, and the fee is the rate chosen for this size.
    EXPECT_EQ(kind_name(script_kind(tx.outputs[1].script)), c.kind);
    const int64_t fee = 3 * COIN - tx.outputs[0].value - tx.outputs[1].value;
    EXPECT_EQ(fee, (12 + TxBuilder::INPUT_VSIZE(*parse_kind(c.kind)) + 68) * c.multiplier * TxBuilder::FEE_RATE / 1000);
    // The review showed this transaction's own figures.
    EXPECT_TRUE(modals.boxes[0].text.contains("\nFee: " + format_coins(fee) + " ZUT ("))
        << modals.boxes[0].text.toStdString();
    EXPECT_TRUE(modals.boxes[0].text.contains("\nTotal: " + format_coins(amount + fee) + " ZUT\n"));
    const QString log = w.wallet_page()->console()->toPlainText();
    EXPECT_TRUE(
        log.contains(QString("Sending %1 ZUT to %2 (fee priority: %3×)...")
                         .arg(format_coins(amount), QString::fromStdString(RECIPIENT), QString::number(c.multiplier))));
    EXPECT_TRUE(
        log.contains("✅ TX sent: " + QString::fromStdString(tx.txid()) + " (fee " + format_coins(fee) + " ZUT)"))
        << log.toStdString();
    // The new change address is in the saved file.
    auto saved = ZUTWallet::load(w.file_path()->toStdString(), "send test password");
    const auto book = saved->addresses();
    EXPECT_TRUE(std::any_of(book.begin(), book.end(),
                            [&](const AddressInfo& a) { return a.is_change && a.script == tx.outputs[1].script; }));
  }
  _set_oqs_candidates(std::nullopt);
}

int main(int argc, char** argv) {
  // Windows whose bridge starts stay on this machine, at a port where nobody listens.
  AsyncBridge::initial_servers = {{"127.0.0.1", 1, false}};
  return zut::test::run_gui_tests(argc, argv);
}
