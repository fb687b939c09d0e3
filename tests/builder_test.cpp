/*
 * Checks how payments are built from wallet coins, and how amounts and addresses are read and
 * written as text. Tests that need a wallet restore one from the same phrase, set coins directly
 * into its state through plant or _replace_address_state, then build a transaction and compare its
 * outputs, fee and signatures with figures worked out by hand. Refusals are compared by message,
 * so a change of wording in the builder shows up here. Building does not use up a wallet's coins,
 * which lets one wallet serve many payments within a test; apply_sent is what records a spend.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"
#include "tests/support/test_data.h"

using namespace zut;

namespace {

using zut::test::PHRASE;
using zut::test::txid_of;
const std::string RECIPIENT = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";

// Plants one confirmed coin on a wallet address, as a synchronisation would.
void plant(ZUTWallet& w, const std::string& address, int64_t value, int64_t height = 100, bool coinbase = false,
           int n = 1) {
  auto info = w.get_address_info(address);
  ASSERT_TRUE(info);
  UTXO u = zut::test::coin(n, value, height, coinbase);
  std::vector<UTXO> list;
  for (const auto& existing : w.utxos())
    if (existing.address == address) list.push_back(existing);
  list.push_back(u);
  int64_t sum = 0;
  for (const auto& x : list) sum += x.value;
  // The scripthash is what ties the list to the address; the coin itself is made without naming
  // one.
  w._replace_address_state(info->scripthash, Balance{sum, 0}, list, std::nullopt);
}

// Inputs minus outputs, so change too small to be paid out counts as fee. Each input must carry
// its utxo, because the value is read through it without a check. Example: 500,000,000 in,
// 498,977,000 paid and 1,000,000 change give 23,000.
int64_t fee_paid(const Transaction& tx) {
  int64_t in = 0, out = 0;
  for (const auto& i : tx.inputs) in += i.utxo->value;
  for (const auto& o : tx.outputs) out += o.value;
  return in - out;
}

// Checks every input's signature independently of the signing code path.
void verify_inputs(const Transaction& tx, ZUTWallet& w) {
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const UTXO& u = *tx.inputs[i].utxo;
    auto info = w.get_address_info(u.address);
    ASSERT_TRUE(info);
    const AddressKind kind = script_kind(u.script);
    if (kind == AddressKind::p2pkh) {
      const Bytes& s = tx.inputs[i].script;
      // The script is a length byte, the signature, another length byte and a 33-byte key. The
      // size check comes first because the slices below count from both ends: s[0] gives the
      // signature's length, and the last 33 bytes are the key.
      ASSERT_GT(s.size(), 35u);
      Bytes sig(s.begin() + 1, s.begin() + 1 + s[0]);
      EXPECT_EQ(Bytes(s.end() - 33, s.end()), info->pubkey);
      EXPECT_TRUE(verify_signature(sig, tx._sighash_legacy(i, u.script), info->pubkey));
    } else if (kind == AddressKind::p2wpkh) {
      // For this kind the signed script code is not the coin's own script but the
      // pay-to-pubkey-hash script rebuilt from the key's hash, as BIP143 lays down. Passing
      // u.script here would give another hash and the check would fail.
      Bytes code = concat(concat(Bytes{0x76, 0xa9, 0x14}, hash160(info->pubkey)), Bytes{0x88, 0xac});
      ASSERT_EQ(tx.witnesses[i].size(), 2u);
      EXPECT_TRUE(verify_signature(tx.witnesses[i][0], tx._sighash_bip143(i, code, u.value), info->pubkey));
    } else {
      // Every remaining kind is treated as post-quantum. Its hash uses the same BIP143 layout but
      // with an empty script code, so signer and check must agree on that empty value.
      ASSERT_EQ(tx.witnesses[i].size(), 2u);
      EXPECT_EQ(tx.witnesses[i][1], info->pubkey);
      EXPECT_TRUE(verify_pq(tx._sighash_bip143(i, {}, u.value), tx.witnesses[i][0], info->pubkey));
    }
  }
}

// Turns a refusal into text that can be compared. Only InvalidValue is caught: any other exception
// escapes and fails the test, so a refusal of the wrong type cannot pass as the right one. The
// fixed text for success makes an unexpected acceptance readable in the failure output.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidValue& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

// The fee is size times rate per 1000 bytes, with a floor of 1000. The size is 12 bytes, 34 per
// output, and 150, 68 or 975 per input for legacy, segwit and post-quantum coins. One legacy coin
// and two outputs make 12 + 68 + 150 = 230 bytes, or 23,000 at the default rate; a segwit coin
// makes 148 bytes and a post-quantum one 1,055.
TEST(Fees, Table) {
  // Only the script is filled in, because the kind of coin, read from its script, is what sets the
  // input's size.
  auto coin = [](const std::string& script_hex) {
    UTXO u;
    u.script = from_hex(script_hex);
    return u;
  };
  const UTXO legacy = coin("76a914" + std::string(40, '0') + "88ac"), seg = coin("0014" + std::string(40, '0')),
             pq = coin("5214" + std::string(40, '0'));
  EXPECT_EQ(TxBuilder::estimate_fee(1, 2), 23000);
  EXPECT_EQ(TxBuilder::estimate_fee_typed({legacy}, 2), 23000);
  EXPECT_EQ(TxBuilder::estimate_fee_typed({seg}, 2), 14800);
  EXPECT_EQ(TxBuilder::estimate_fee_typed({pq}, 2), 105500);
  EXPECT_EQ(TxBuilder::estimate_fee_typed({legacy, legacy}, 2), 38000);
  EXPECT_EQ(TxBuilder::estimate_fee(2, 2), 38000);
  EXPECT_EQ(TxBuilder::estimate_fee_typed({pq}, 2, 200 * TxBuilder::FEE_RATE), 21100000);
  // 230 bytes at 4,000 come to 920, which the floor lifts to 1,000; a rate of 0 ends at the same
  // floor.
  EXPECT_EQ(TxBuilder::estimate_fee(1, 2, 4000), 1000);
  EXPECT_EQ(TxBuilder::estimate_fee(1, 2, 0), 1000);
  // A huge rate is computed in 128 bits: no wrap-around to a small or negative fee.
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(TxBuilder::estimate_fee(1, 2, max), static_cast<int64_t>(static_cast<__int128>(230) * max / 1000));
  // About 150 million bytes at the top rate gives a result beyond int64_t even after dividing by
  // 1000, so it is capped at the maximum. In the case before, the product is too large for 64 bits
  // but the divided result fits.
  EXPECT_EQ(TxBuilder::estimate_fee(1'000'000, 2, max), max);
}

// Pins both sides of the dust limit of 1,000,000, for the payment and for the change. The limit
// itself is allowed in both places, and 999,999 is not. build works from the coins, keys and
// change address handed to it, so the keys are looked up by address in the map and not in the
// wallet.
TEST(Build, DustAndChangeBoundaries) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string a = w->get_receive_address();
  auto info = *w->get_address_info(a);
  plant(*w, a, 5 * COIN);
  std::vector<UTXO> coins = w->utxos();
  std::map<std::string, KeyPair> keys{{a, {info.privkey, info.pubkey}}};
  std::string change = w->get_change_address(AddressKind::p2pkh);
  TxBuilder b;
  EXPECT_EQ(refusal([&] { b.build(coins, RECIPIENT, 999'999, change, keys); }),
            "Amount too small: network minimum is 0.01 ZUT (dust limit)");
  EXPECT_EQ(refusal([&] { b.build({}, RECIPIENT, COIN, change, keys); }), "No UTXOs provided");
  EXPECT_EQ(b.build(coins, RECIPIENT, 1'000'000, change, keys).outputs[0].value, 1'000'000);

  // The fee for two outputs. It also decides whether change is worth paying out, so it stays the
  // base when the change output is then dropped: a remainder of 999,999 joins it and the fee
  // becomes 1,022,999.
  const int64_t fee = 23000;
  Transaction no_change = b.build(coins, RECIPIENT, 5 * COIN - fee - 999'999, change, keys);
  EXPECT_EQ(no_change.outputs.size(), 1u);
  EXPECT_EQ(fee_paid(no_change), fee + 999'999);
  Transaction with_change = b.build(coins, RECIPIENT, 5 * COIN - fee - 1'000'000, change, keys);
  ASSERT_EQ(with_change.outputs.size(), 2u);
  EXPECT_EQ(with_change.outputs[1].value, 1'000'000);
  EXPECT_EQ(with_change.outputs[1].script, address_to_script(change));
  EXPECT_EQ(fee_paid(with_change), fee);
  verify_inputs(with_change, *w);

  // The coin equals the amount exactly, so the shortfall is just the fee.
  EXPECT_EQ(refusal([&] { b.build(coins, RECIPIENT, 5 * COIN, change, keys); }),
            "Insufficient funds: have 500000000 sat, need 500023000 sat (amount=500000000 + fee=23000)");
  EXPECT_EQ(refusal([&] { b.build(coins, RECIPIENT, COIN, change, {}); }), "No private key for " + a);
}

TEST(BuildFromWallet, SegwitCoinWalkThrough) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string seg = w->new_address(AddressKind::p2wpkh);
  plant(*w, seg, 2 * COIN);
  Transaction tx = TxBuilder().build_from_wallet(*w, RECIPIENT, COIN);
  ASSERT_EQ(tx.outputs.size(), 2u);
  EXPECT_EQ(tx.outputs[0].value, COIN);
  // 200,000,000 in, less 100,000,000 paid and a fee of 14,800 for 148 bytes. The segwit size
  // applies here, not the 230 bytes of a legacy input.
  EXPECT_EQ(tx.outputs[1].value, 99'985'200);
  EXPECT_EQ(script_kind(tx.outputs[1].script), AddressKind::p2wpkh);
  auto change = w->get_address_info(*script_to_address(tx.outputs[1].script));
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->is_change);
  EXPECT_EQ(fee_paid(tx), 14'800);
  verify_inputs(tx, *w);
  // Witness form on the wire, txid over the form without witness data.
  EXPECT_EQ(tx.hex().substr(8, 4), "0001");
}

// The segwit coin alone would cover the payment, so finding the legacy coin in first place shows
// that the order of kinds decides and not the smallest number of inputs.
TEST(BuildFromWallet, MixedKindsSpendLegacyFirstAndVerify) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string legacy = w->get_receive_address();
  std::string seg = w->new_address(AddressKind::p2wpkh);
  plant(*w, legacy, COIN, 100, false, 1);
  plant(*w, seg, 3 * COIN, 100, false, 2);
  Transaction tx = TxBuilder().build_from_wallet(*w, RECIPIENT, 2 * COIN);
  ASSERT_EQ(tx.inputs.size(), 2u);
  EXPECT_EQ(tx.inputs[0].utxo->address, legacy);
  EXPECT_EQ(script_kind(tx.outputs[1].script), AddressKind::p2pkh);  // change follows the first coin's kind
  EXPECT_EQ(fee_paid(tx), 29'800);                                   // 12 + 2 x 34 + 150 + 68 bytes
  verify_inputs(tx, *w);
}

TEST(BuildFromWallet, Refusals) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string a = w->get_receive_address();
  plant(*w, a, 2 * COIN, 100, false, 1);
  // 1000 - 990 + 1 = 11 confirmations, too few for a mined reward to be spent once the tip is
  // known.
  plant(*w, w->get_all_addresses()[1], 3 * COIN, 990, true, 2);  // coinbase with 11 confirmations at tip 1000
  const auto before = w->utxos();
  TxBuilder b;

  // Only post-quantum coins asked for, none held: nothing is available to that payment.
  EXPECT_EQ(refusal([&] { b.build_from_wallet(*w, RECIPIENT, COIN, std::nullopt, 1000, AddressKind::p2pq); }),
            "Insufficient spendable balance: need 1.00023000 ZUT (incl. fee), available now 0.00000000 ZUT. "
            "3.00000000 ZUT are freshly mined rewards still maturing — try again in a few blocks.");
  // Tip 0: confirmed balance as available, no maturing sentence, and the reward may be spent.
  EXPECT_EQ(refusal([&] { b.build_from_wallet(*w, RECIPIENT, 10 * COIN); }),
            "Insufficient spendable balance: need 10.00023000 ZUT (incl. fee), available now 5.00000000 ZUT.");
  // Neither the 2 nor the 3 ZUT coin covers 4 ZUT alone, so acceptance proves that the reward was
  // used.
  EXPECT_NO_THROW(b.build_from_wallet(*w, RECIPIENT, 4 * COIN));

  struct Case {
    int64_t coins;
    std::string address;
  };
  // The amounts sit at or beyond each edge: zero, just under dust, negative, and above MAX_MONEY.
  // With INT64_MAX, adding a fee before checking the range would overflow. The address rows use an
  // affordable half coin, so only the address can be at fault: the recipient with its last letter
  // changed, which breaks the checksum, then a different prefix, then empty text.
  for (const auto& c : std::vector<Case>{{0, RECIPIENT},
                                         {999'999, RECIPIENT},
                                         {-COIN, RECIPIENT},
                                         {INT64_MIN, RECIPIENT},
                                         {MAX_MONEY + 1, RECIPIENT},
                                         {INT64_MAX, RECIPIENT},
                                         {COIN / 2, "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsk"},
                                         {COIN / 2, "tzut1qw508d6qejxtdg4y5r3zarvary0c5xw7kpjv8rc"},
                                         {COIN / 2, ""}}) {
    SCOPED_TRACE(std::to_string(c.coins) + " " + c.address);
    EXPECT_THROW(b.build_from_wallet(*w, c.address, c.coins, std::nullopt, 1000), InvalidValue);
  }
  // Coins and balances untouched by every refusal.
  const auto after = w->utxos();
  // Stops here on a size mismatch, since the loop below indexes both lists by the same position.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].txid, before[i].txid);
  EXPECT_EQ(w->balance_confirmed(), 5 * COIN);
}

// "Available now" is what the selection could take: confirmed coins of the kind chosen, none that
// a payment the server took has spent, whatever the balance records say.
TEST(BuildFromWallet, RefusalNamesTheCoinsItCouldTake) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string legacy = w->get_receive_address(), seg = w->new_address(AddressKind::p2wpkh);
  plant(*w, legacy, 2 * COIN, 100, false, 1);
  plant(*w, seg, COIN / 2, 100, false, 2);
  // Unconfirmed: in the records, not in the selection.
  const auto third = w->get_all_addresses()[2];
  // Height 0 together with the second balance field marks this coin as unconfirmed. Its 4 ZUT must
  // stay out of each figure below: without a chosen kind, 2 + 0.5 gives 2.5.
  w->_replace_address_state(w->get_address_info(third)->scripthash, Balance{0, 4 * COIN},
                            {zut::test::coin(3, 4 * COIN, 0)}, std::nullopt);
  const auto text = [&](int64_t amount, std::optional<AddressKind> kind) {
    return refusal([&] { TxBuilder().build_from_wallet(*w, RECIPIENT, amount, std::nullopt, 1000, kind); });
  };
  // If the text has no such phrase, as with an accepted payment, find returns npos and substr
  // throws, so the test fails instead of comparing something unrelated.
  const auto available = [](const std::string& t) { return t.substr(t.find("available now")); };
  struct Case {
    int64_t amount;
    std::optional<AddressKind> kind;
    std::string available;
  };
  for (const auto& c : std::vector<Case>{{10 * COIN, std::nullopt, "2.50000000"},
                                         {3 * COIN, AddressKind::p2pkh, "2.00000000"},
                                         {COIN, AddressKind::p2wpkh, "0.50000000"},
                                         {COIN, AddressKind::p2pq, "0.00000000"}}) {
    SCOPED_TRACE(c.available);
    EXPECT_EQ(available(text(c.amount, c.kind)), "available now " + c.available + " ZUT.");
  }

  // A payment the server took spent the legacy coin: its record still says confirmed, the
  // refusal does not count it.
  Transaction sent;
  // Builds the spend by hand and leaves it unsigned; apply_sent needs only the outpoint to know
  // which coin is gone. The whole output goes to the recipient, so no change comes back to blur
  // the figures: 2.5 minus the 2 ZUT coin leaves 0.5.
  UTXO spent = w->eligible_utxos(1000, AddressKind::p2pkh).at(0);
  TxInput in(spent.txid, spent.vout);
  in.utxo = spent;
  sent.add_input(in);
  sent.add_output(TxOutput::to_address(COIN, RECIPIENT));
  w->apply_sent(sent);
  EXPECT_EQ(w->balance_confirmed(), 5 * COIN / 2);
  EXPECT_EQ(text(10 * COIN, std::nullopt),
            "Insufficient spendable balance: need 10.00023000 ZUT (incl. fee), available now 0.50000000 ZUT.");
  EXPECT_EQ(available(text(COIN, AddressKind::p2pkh)), "available now 0.00000000 ZUT.");
}

TEST(BuildFromWallet, UnusualDestinationsAndRates) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  plant(*w, w->get_receive_address(), 10 * COIN);
  TxBuilder b;
  // One base58 address and two witness programs, version 1 with 32 bytes and version 16 with the
  // shortest allowed length of 2.
  for (const std::string& dest : {std::string("rGurgQFkz5PevCCZCxkCz9cxuesdivy2QK"),
                                  bech32_encode("zut", 1, Bytes(32, 7)), bech32_encode("zut", 16, Bytes(2, 7))}) {
    SCOPED_TRACE(dest);
    Transaction tx = b.build_from_wallet(*w, dest, COIN / 2);
    EXPECT_EQ(tx.outputs[0].script, address_to_script(dest));
  }
  EXPECT_EQ(b.build_from_wallet(*w, RECIPIENT, 29'000'000).outputs[0].value, 29'000'000);
  // A rate of 0 is a real choice and not "use the default": it ends at the 1,000 floor. At 200
  // times the default, 230 bytes cost 4,600,000.
  EXPECT_EQ(fee_paid(b.build_from_wallet(*w, RECIPIENT, COIN, 0)), 1000);
  EXPECT_EQ(fee_paid(b.build_from_wallet(*w, RECIPIENT, COIN, 200 * TxBuilder::FEE_RATE)), 4'600'000);
}

TEST(BuildFromWallet, CoinOfAForeignAddress) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string a = w->get_receive_address();
  plant(*w, a, 2 * COIN);
  // An output whose address left the book: its keys are gone, so it cannot be signed.
  w->_replace_address_state(std::string(64, 'f'), Balance{COIN, 0}, {UTXO{txid_of(9), 0, COIN, "", {}, 50, 0, false}},
                            std::nullopt);
  // 2.5 ZUT needs both the 2 ZUT coin and the 1 ZUT one, which forces the coin without a known
  // address into the selection. The message ends after "for " because that coin's address is
  // empty.
  EXPECT_EQ(refusal([&] { TxBuilder().build_from_wallet(*w, RECIPIENT, 5 * COIN / 2); }), "No private key for ");
}

#ifdef ZUT_PQ_MODULE
TEST(BuildFromWallet, PostQuantumCoinWalkThrough) {
  // The candidate list is set outside any wallet object and would outlast this test, so the last
  // statement puts it back to nullopt.
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string pq = w->new_address(AddressKind::p2pq);
  // Amount, post-quantum fee and exactly the dust limit, so the change is the smallest that still
  // gets its own output.
  plant(*w, pq, COIN + 105'500 + 1'000'000);
  const size_t book = w->addresses().size();
  Transaction tx = TxBuilder().build_from_wallet(*w, RECIPIENT, COIN);
  EXPECT_EQ(fee_paid(tx), 105'500);
  ASSERT_EQ(tx.outputs.size(), 2u);
  EXPECT_EQ(script_kind(tx.outputs[1].script), AddressKind::p2pq);
  // The first post-quantum address came with a batch holding two free change addresses.
  EXPECT_EQ(w->addresses().size(), book);
  bool paid_to_change = false;
  for (const auto& a : w->addresses())
    if (a.script == tx.outputs[1].script) paid_to_change = a.is_change;
  EXPECT_TRUE(paid_to_change);
  verify_inputs(tx, *w);

  // Covers amount + 23,000 but not amount + 105,500: refused with the second pass's fee.
  auto w2 = ZUTWallet::from_mnemonic(PHRASE);
  // The first pass reckons with 23,000, and the spare 50,000 covers it. Once the coin's kind is
  // known the fee is 105,500, which it does not cover.
  plant(*w2, w2->new_address(AddressKind::p2pq), COIN + 50'000);
  EXPECT_EQ(refusal([&] { TxBuilder().build_from_wallet(*w2, RECIPIENT, COIN); }),
            "Insufficient spendable balance: need 1.00105500 ZUT (incl. fee), available now 1.00050000 ZUT.");
  _set_oqs_candidates(std::nullopt);
}
#endif

TEST(AmountText, PlainDecimalsOnly) {
  const int64_t TOP = INT64_MAX;
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {{"1", COIN},
                                                                             {"0.5", COIN / 2},
                                                                             {".5", COIN / 2},
                                                                             {"2.", 2 * COIN},
                                                                             {"0", 0},
                                                                             {"0.00000001", 1},
                                                                             {"21000000", MAX_MONEY},
                                                                             {"", std::nullopt},
                                                                             {"0.29", 29'000'000},
                                                                             {"20999999.99999999", MAX_MONEY - 1},
                                                                             {"92233720368.54775807", TOP},
                                                                             {"92233720368.54775808", TOP},
                                                                             {"99999999999999999999999", TOP},
                                                                             {"007.10", 710'000'000},
                                                                             {".", std::nullopt},
                                                                             {" 1", std::nullopt},
                                                                             {"1 ", std::nullopt},
                                                                             {"-1", std::nullopt},
                                                                             {"+1", std::nullopt},
                                                                             {"0x1p0", std::nullopt},
                                                                             {"1e-9", std::nullopt},
                                                                             {"1.000000001", std::nullopt},
                                                                             {"nan", std::nullopt},
                                                                             {"inf", std::nullopt},
                                                                             {"1,5", std::nullopt},
                                                                             {"\u0661", std::nullopt},
                                                                             {"1.2.3", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_amount(text), want) << text;
}

// Fewer than 8 decimals round half up on the magnitude, in integers to the ends of int64_t.
TEST(AmountText, CoinsTextRoundsHalfUp) {
  const std::vector<std::tuple<int64_t, int, std::string>> cases = {
      {0, 4, "0.0000"},
      {4'999, 4, "0.0000"},
      {5'000, 4, "0.0001"},
      {15'000, 4, "0.0002"},  // 0.00015 as a double is below the tie
      {-15'000, 4, "-0.0002"},
      {-1, 4, "-0.0000"},
      {99'995'000, 4, "1.0000"},
      {123'456'789, 8, "1.23456789"},
      {150'000'000, 0, "2"},
      {DUST_THRESHOLD, 2, "0.01"},
      {INT64_MAX, 8, "92233720368.54775807"},
      {INT64_MIN, 8, "-92233720368.54775808"},
      {INT64_MAX, 4, "92233720368.5478"},
      {INT64_MIN, 0, "-92233720369"},
      {COIN, 12, "1.00000000"},
      {COIN, -1, "1"},
  };
  for (const auto& [amount, decimals, want] : cases)
    EXPECT_EQ(coins_text(amount, decimals), want) << amount << " with " << decimals;
}

// Witness destinations under this network's prefix: a payment goes only to an output that can be
// spent (BIP173/BIP350), with the single error text for everything else.
TEST(BuildFromWallet, WitnessDestinationsFollowBip173AndBip350) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  plant(*w, w->get_receive_address(), 100 * COIN);
  struct Case {
    std::string name, address;
    std::optional<std::string> script;  // absent: refused
  };
  auto prog = [](size_t n) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i);
    return p;
  };
  auto enc = [&](int ver, size_t n) { return bech32_encode("zut", ver, prog(n)); };
  // The expected script is a version opcode, a length byte and the program. Version 0 is 0x00,
  // while 1 to 16 are 0x51 to 0x60.
  auto paid = [&](int op, size_t n) {
    return to_hex(concat(Bytes{static_cast<uint8_t>(op), static_cast<uint8_t>(n)}, prog(n)));
  };
  // Bech32 accepts text that is all upper case, so it must pay the same script as the lower-case
  // form; the cast to unsigned char keeps toupper within its defined range.
  std::string upper = enc(0, 20);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Case> cases = {
      {"v0, 20 bytes", enc(0, 20), paid(0x00, 20)},
      {"v0, 32 bytes", enc(0, 32), paid(0x00, 32)},
      {"v0, 20 bytes, upper case", upper, paid(0x00, 20)},
      {"v0, 25 bytes", enc(0, 25), std::nullopt},
      {"v0, 2 bytes", enc(0, 2), std::nullopt},
      {"v0, 40 bytes", enc(0, 40), std::nullopt},
      {"v0, 21 bytes", enc(0, 21), std::nullopt},
      {"v1, 32 bytes", enc(1, 32), paid(0x51, 32)},
      {"v1, 2 bytes", enc(1, 2), paid(0x51, 2)},
      {"v1, 40 bytes", enc(1, 40), paid(0x51, 40)},
      {"v1, 1 byte", enc(1, 1), std::nullopt},
      {"v1, 41 bytes", enc(1, 41), std::nullopt},
      {"v2, 20 bytes (the wallet's own post-quantum kind)", enc(2, 20), paid(0x52, 20)},
      {"v16, 2 bytes", enc(16, 2), paid(0x60, 2)},
      {"v16, 40 bytes", enc(16, 40), paid(0x60, 40)},
      {"v17, 20 bytes", enc(17, 20), std::nullopt},
      {"v31, 20 bytes", enc(31, 20), std::nullopt},
      {"v31, 32 bytes", enc(31, 32), std::nullopt},
      {"v17 of the report", "zut13qqqsyqcyq5rqwzqfpg9scrgwpugpzysn99lafw", std::nullopt},
      {"v0 of 25 bytes of the report", "zut1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9cc5xvnfn", std::nullopt},
      {"over long: 60-byte program", enc(1, 60), std::nullopt},
      {"over long: 91 characters", "zut1" + std::string(87, 'q'), std::nullopt},
  };
  // The BIP vectors' witness addresses, moved under this network's prefix: valid ones are paid
  // with the vector's script, those refused only for their version or length stay refused.
  for (const char* file : {"bip0173.json", "bip0350.json"}) {
    for (const auto& c : test::load_json(file, "valid_addresses")) {
      // Entries without this field count as valid; those marked false are left out, as they hold
      // under the older rule only.
      if (!c.value("valid_under_bip350", true)) continue;
      auto dec = bech32_decode(c["address"].get<std::string>());
      ASSERT_TRUE(dec);
      cases.push_back({c["address"], bech32_encode("zut", dec->witver, dec->program), c["script_pubkey"]});
    }
    // Vectors that cannot be decoded yield no program to encode again and are skipped. What
    // remains decodes for display but must still be refused as a payment.
    for (const auto& c : test::load_json(file, "invalid_addresses")) {
      if (c["reason"] == "Invalid human-readable part") continue;  // a sound address of another network
      if (auto dec = bech32_decode(c["address"].get<std::string>()))
        cases.push_back({c["address"], bech32_encode("zut", dec->witver, dec->program), std::nullopt});
    }
  }
  const TxBuilder b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.address);
    if (c.script) {
      Transaction tx = b.build_from_wallet(*w, c.address, COIN / 2);
      EXPECT_EQ(to_hex(tx.outputs[0].script), *c.script);
    } else {
      EXPECT_EQ(refusal([&] { b.build_from_wallet(*w, c.address, COIN / 2); }), "Unknown address format: " + c.address);
    }
  }

  // Every kind this wallet makes is still a destination.
  for (const AddressKind kind : {AddressKind::p2pkh, AddressKind::p2wpkh}) {
    const std::string own = w->new_address(kind);
    EXPECT_EQ(b.build_from_wallet(*w, own, COIN / 2).outputs[0].script, w->get_address_info(own)->script)
        << kind_name(kind);
  }

  // At most 90 characters: at the limit only a longer prefix than this network's reaches it.
  for (size_t hrp_len : {30u, 31u}) {
    NetworkParams net = ZUT_MAINNET;
    net.segwit_hrp = "zut" + std::string(hrp_len - 3, 'x');
    const std::string addr = bech32_encode(*net.segwit_hrp, 0, prog(32));
    ASSERT_EQ(addr.size(), hrp_len + 60);
    SCOPED_TRACE(addr);
    if (addr.size() <= 90)
      EXPECT_EQ(to_hex(TxBuilder(net).build_from_wallet(*w, addr, COIN / 2).outputs[0].script), paid(0x00, 32));
    else
      EXPECT_EQ(refusal([&] { TxBuilder(net).build_from_wallet(*w, addr, COIN / 2); }),
                "Unknown address format: " + addr);
  }
}

// Decoding for display is not the payment rule: it still reads every witness version.
TEST(Addresses, DisplayDecodingKeepsEveryVersion) {
  // 0x61 is version 17 by the same opcode arithmetic, followed by a 20-byte program.
  // payment_script refuses the very same text, so the two functions must not be swapped for each
  // other.
  EXPECT_EQ(to_hex(address_to_script("zut13qqqsyqcyq5rqwzqfpg9scrgwpugpzysn99lafw")),
            "6114000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_THROW(payment_script("zut13qqqsyqcyq5rqwzqfpg9scrgwpugpzysn99lafw"), InvalidValue);
}

// A coin is identified by transaction id and output number, with the id compared without regard to
// hex case. Counting one 2 ZUT coin twice would claim 4 ZUT of input that does not exist. Keys and
// funds suffice in each case, so only the repetition can cause the refusal.
TEST(Build, RefusesACoinListedTwiceBeforeSigning) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string a = w->get_receive_address();
  auto info = w->get_address_info(a);
  ASSERT_TRUE(info);
  const std::map<std::string, KeyPair> keys = {{a, {info->privkey, info->pubkey}}};
  UTXO u{txid_of(0xab), 1, 2 * COIN, a, info->script, 100, 0, false};
  UTXO upper = u;
  for (char& c : upper.txid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  UTXO other_vout = u;
  other_vout.vout = 2;
  const std::string twice = "Coin listed twice: " + u.txid + ":1";
  struct Case {
    std::string name;
    std::vector<UTXO> coins;
    std::string want;
  };
  for (const auto& c :
       std::vector<Case>{{"same outpoint", {u, u}, twice},
                         {"between others", {other_vout, u, other_vout}, "Coin listed twice: " + u.txid + ":2"},
                         {"hex case differs", {u, upper}, "Coin listed twice: " + upper.txid + ":1"},
                         {"another output of the same transaction", {u, other_vout}, "(accepted)"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { TxBuilder().build(c.coins, RECIPIENT, COIN, a, keys); }), c.want);
  }
}
