/*
 * Checks how a wallet's coins are sorted by whether their public key has been revealed, and how
 * they are swept into one output, with no network or window involved. The exposure tests feed
 * hand-made transactions to a WalletHistory, take the scripts it reports as spent from and compare
 * the totals quantum_report derives from them. The sweep tests plant coins on a real wallet, build
 * and sign a transaction, then parse its bytes back and verify each input against the coin it
 * spends. The post-quantum test also points the process at a signature module and must undo that
 * at its end, since the setting outlives the test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/quantum.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::coin;
using zut::test::PHRASE;
using zut::test::txid_of;

// Script bytes as a string, the form in which the history takes the wallet's scripts and
// move_candidates takes the spent ones.
std::string key(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds a book entry without any key. The name is only a label to compare in results, not a
// decodable address; what ties coins and transactions to the entry is the script, so each entry in
// a test needs its own tag.
AddressInfo entry(const std::string& name, AddressKind kind, uint8_t tag) {
  AddressInfo a;
  a.address = name;
  a.addr_type = kind;
  const Bytes h(20, tag);
  // Witness scripts are a version opcode and a 20-byte push: 0x00 for version 0, 0x52 for version
  // 2. A kind that is neither of the two tested here gets the legacy pay-to-public-key-hash form.
  if (kind == AddressKind::p2wpkh)
    a.script = concat(Bytes{0x00, 0x14}, h);
  else if (kind == AddressKind::p2pq)
    a.script = concat(Bytes{0x52, 0x14}, h);
  else
    a.script = concat(concat(Bytes{0x76, 0xa9, 0x14}, h), Bytes{0x88, 0xac});
  return a;
}

// The single output has index 0, so a later transaction spends it by naming {txid, 0}. Without
// inputs given, the transaction spends nothing the history could trace.
HistoryTx pays(const AddressInfo& a, int64_t value, std::vector<std::pair<std::string, uint32_t>> inputs = {}) {
  HistoryTx tx;
  tx.inputs = std::move(inputs);
  tx.outputs.emplace_back(value, a.script);
  return tx;
}

// Plants confirmed coins on a wallet address, as a synchronisation would.
void plant(ZUTWallet& w, const std::string& address, std::vector<UTXO> coins) {
  // A fatal assertion in a helper returns from the helper only: the calling test runs on, without
  // the coins.
  auto info = w.get_address_info(address);
  ASSERT_TRUE(info);
  int64_t sum = 0;
  // Address and script are overwritten with the wallet's own, because signing and verification
  // need the script that belongs to the key. The vector is a copy, so the caller's coins stay as
  // they were.
  for (auto& u : coins) {
    u.address = address;
    u.script = info->script;
    sum += u.value;
  }
  w._replace_address_state(info->scripthash, Balance{sum, 0}, coins, std::nullopt);
}

// Returns the refusal text, or "(accepted)" when nothing is thrown, so that one table can hold
// refused and accepted cases. Only InvalidValue counts as a refusal; another exception type
// escapes and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidValue& e) {
    return e.what();
  }
  return "(accepted)";
}

// Each input of the wire bytes checked by the node-side verifier against the coin it spends.
void verify_all(const Transaction& built, const std::vector<UTXO>& coins) {
  // Going through the serialised bytes makes an encoding error show up here, which checking the
  // in-memory object would miss.
  const Transaction tx = parse_transaction(built.serialize());
  ASSERT_EQ(tx.inputs.size(), coins.size());
  for (size_t i = 0; i < coins.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    // Inputs must keep the order of the coins, since coin i supplies the script and amount that
    // input i is verified with.
    EXPECT_EQ(tx.inputs[i].txid, coins[i].txid);
    EXPECT_EQ(verify_input(tx, i, coins[i].script, coins[i].value), std::nullopt);
    // Another amount must not verify for a witness input: the signature commits to it.
    if (script_kind(coins[i].script) != AddressKind::p2pkh) {
      EXPECT_NE(verify_input(tx, i, coins[i].script, coins[i].value + 1), std::nullopt);
    }
  }
}

}  // namespace

TEST(Exposure, FromHandMadeHistories) {
  const AddressInfo received = entry("received", AddressKind::p2pkh, 1), spent = entry("spent", AddressKind::p2wpkh, 2),
                    pending = entry("pending", AddressKind::p2pkh, 3), pq = entry("pq", AddressKind::p2pq, 4),
                    unread = entry("unread", AddressKind::p2wpkh, 5);
  const std::vector<AddressInfo> book{received, spent, pending, pq, unread};
  WalletHistory h;
  std::unordered_set<std::string> scripts;
  for (const auto& a : book) scripts.insert(key(a.script));
  // Each entry is a txid with its height, 0 meaning not yet mined. Txid 8 is listed here but its
  // transaction is added only at the end of the test.
  h._set_entries({{txid_of(1), 5},
                  {txid_of(2), 5},
                  {txid_of(3), 6},
                  {txid_of(4), 5},
                  {txid_of(5), 0},
                  {txid_of(6), 5},
                  {txid_of(7), 7},
                  {txid_of(8), 8},
                  {txid_of(9), 9}},
                 scripts);
  h._add_tx(txid_of(1), pays(received, 7 * COIN, {{txid_of(100), 0}}));  // a receive only
  h._add_tx(txid_of(2), pays(spent, 3 * COIN));
  // Output 0 of txid 2 pays `spent`, so this input reveals its key. The coin coming back to the
  // same address is therefore exposed, even though it has not itself been spent.
  h._add_tx(txid_of(3), pays(spent, COIN, {{txid_of(2), 0}}));  // spends back to itself
  h._add_tx(txid_of(4), pays(pending, 2 * COIN));
  // Height 0 still counts: an unconfirmed spend has already published the key of `pending`.
  h._add_tx(txid_of(5), pays(received, COIN, {{txid_of(4), 0}}));  // pending spend
  h._add_tx(txid_of(6), pays(pq, 4 * COIN));
  h._add_tx(txid_of(7), pays(pq, 3 * COIN, {{txid_of(6), 0}}));  // post-quantum spend
  // txid 8 pays `unread` and txid 9 spends it, but 8 was never read: nothing is known.
  h._add_tx(txid_of(9), pays(received, COIN, {{txid_of(8), 0}}));
  // A spend of an output index the transaction does not have reveals nothing.
  h._set_entries({{txid_of(1), 5},
                  {txid_of(2), 5},
                  {txid_of(3), 6},
                  {txid_of(4), 5},
                  {txid_of(5), 0},
                  {txid_of(6), 5},
                  {txid_of(7), 7},
                  {txid_of(8), 8},
                  {txid_of(9), 9},
                  {txid_of(10), 10}},
                 scripts);
  // Txid 1 has one output, at index 0, so index 5 resolves to no script and `received` must stay
  // hidden.
  h._add_tx(txid_of(10), pays(received, COIN, {{txid_of(1), 5}}));

  // The report matches coins to spends by script, not by txid: coins 40 and 41 appear in no
  // transaction of the history and are still classified.
  const std::vector<UTXO> utxos{coin(received, 1, 7 * COIN, 10), coin(spent, 3, COIN, 10), coin(pending, 40, 50, 10),
                                coin(pq, 7, 3 * COIN, 10), coin(unread, 41, 11, 10)};
  const QuantumReport r = quantum_report(book, utxos, h.spent_scripts());
  EXPECT_EQ(r.exposed_addresses, (std::vector<std::string>{"spent", "pending"}));
  // The post-quantum coin counts as safe although its address has spent, and that address is not
  // listed as exposed.
  EXPECT_EQ(r.safe, 3 * COIN);
  // The coin of `spent` plus the 50 units on `pending`. The 7 coins of `received` and the 11 units
  // on `unread` make up the hidden figure.
  EXPECT_EQ(r.exposed, COIN + 50);
  EXPECT_EQ(r.hidden, 7 * COIN + 11);

  // Reading the missing transaction later reveals the key behind `unread`.
  h._add_tx(txid_of(8), pays(unread, 11));
  // Txid 9 was read earlier, but its input could not be resolved until txid 8 was there. Now it
  // leads to `unread`, whose 11 units leave the hidden sum, so transactions may be read in any
  // order.
  const QuantumReport later = quantum_report(book, utxos, h.spent_scripts());
  EXPECT_EQ(later.exposed_addresses, (std::vector<std::string>{"spent", "pending", "unread"}));
  EXPECT_EQ(later.hidden, 7 * COIN);
}

// While a transaction of an address is unread, whether that address spent is not known: its coins
// are of unknown exposure, never counted hidden, and a move of "only exposed" coins is refused.
TEST(Exposure, UnreadTransactionsMakeExposureUnknown) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::vector<AddressInfo> book = w->addresses();
  const AddressInfo& a = book.at(0);
  const AddressInfo& b = book.at(1);
  UTXO ua = coin(1, 5 * COIN, 10);
  UTXO ub = ua;
  ub.txid = txid_of(3);
  ub.value = 2 * COIN;
  // a: received in 1; b: received in 3, and 2 (unread) may have spent from it.
  w->_replace_address_state(a.scripthash, Balance{ua.value, 0}, {ua}, std::vector<HistoryEntry>{{txid_of(1), 10, {}}},
                            true);
  // The address history names two transactions while the WalletHistory below receives only txid 3
  // at first. That gap is what makes the exposure of b unknown; a has its one transaction read and
  // counts as hidden.
  w->_replace_address_state(b.scripthash, Balance{ub.value, 0}, {ub},
                            std::vector<HistoryEntry>{{txid_of(2), 9, {}}, {txid_of(3), 10, {}}}, true);
  WalletHistory h;
  std::unordered_set<std::string> scripts;
  for (const auto& info : book) scripts.insert(key(info.script));
  h._set_entries({{txid_of(1), 10}, {txid_of(2), 9}, {txid_of(3), 10}}, scripts);
  h._add_tx(txid_of(1), pays(a, 5 * COIN));
  h._add_tx(txid_of(3), pays(b, 2 * COIN));

  const QuantumReport r = quantum_report(*w, h);
  EXPECT_EQ(r.hidden, 5 * COIN);
  EXPECT_EQ(r.unknown, 2 * COIN);
  EXPECT_EQ(r.exposed, 0);
  const auto refusal = only_exposed_refusal(r);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("Exposure unknown: 2.00000000 ZUT"), std::string::npos) << *refusal;

  // Read at last: it spent from b.
  h._add_tx(txid_of(2), pays(a, COIN, {{txid_of(3), 0}}));
  // The wallet's coins did not change, only what is known about them: the same 2 coins move from
  // unknown to exposed, and the refusal disappears.
  const QuantumReport later = quantum_report(*w, h);
  EXPECT_EQ(later.unknown, 0);
  EXPECT_EQ(later.exposed, 2 * COIN);
  EXPECT_EQ(only_exposed_refusal(later), std::nullopt);
}

// Having nothing to report gives a default report. A spend counts only if the script it spends
// from is the wallet's: txid 2 spends an output of `other` and merely pays `mine`, so no spent
// script results.
TEST(Exposure, EmptyWalletAndForeignSpends) {
  WalletHistory h;
  EXPECT_EQ(quantum_report({}, {}, h.spent_scripts()), QuantumReport{});
  // A transaction spending a foreign output that happens to share nothing with the wallet.
  const AddressInfo mine = entry("mine", AddressKind::p2pkh, 1), other = entry("other", AddressKind::p2pkh, 9);
  h._set_entries({{txid_of(1), 1}, {txid_of(2), 2}}, {key(mine.script)});
  h._add_tx(txid_of(1), pays(other, COIN));
  h._add_tx(txid_of(2), pays(mine, COIN, {{txid_of(1), 0}}));
  EXPECT_TRUE(h.spent_scripts().empty());
}

// Sweeps legacy and SegWit coins together at three fee rates. At the default of 100 units a byte,
// 414 bytes cost 41,400; at 200 times that, 8,280,000; a rate of 0 still pays the floor of 1,000.
TEST(Sweep, OneOutputEveryInputVerified) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string legacy = w->get_receive_address();
  const std::string segwit = w->new_address(AddressKind::p2wpkh);
  plant(*w, legacy, {coin(1, 2 * COIN), coin(2, COIN / 2)});
  plant(*w, segwit, {coin(3, 3 * COIN)});
  const std::vector<UTXO> coins = w->utxos();
  std::map<std::string, KeyPair> keys;
  for (const auto& a : {legacy, segwit}) keys[a] = {w->get_address_info(a)->privkey, w->get_address_info(a)->pubkey};
  const std::string to = w->new_address(AddressKind::p2wpkh);

  struct Case {
    std::optional<int64_t> rate;
    int64_t fee;
  };
  // 12 + 150 + 150 + 68 + 34 = 414 bytes.
  for (const Case& c : {Case{std::nullopt, 41'400}, Case{0, 1'000}, Case{200 * TxBuilder::FEE_RATE, 8'280'000}}) {
    SCOPED_TRACE(c.fee);
    const Transaction tx = TxBuilder().build_sweep(coins, to, keys, c.rate);
    ASSERT_EQ(tx.outputs.size(), 1u);
    EXPECT_EQ(tx.outputs[0].script, w->get_address_info(to)->script);
    EXPECT_EQ(tx.outputs[0].value, 5 * COIN + COIN / 2 - c.fee);
    // The estimate has to equal the fee the builder really takes, as the two are computed by
    // separate calls.
    EXPECT_EQ(TxBuilder::estimate_fee_typed(coins, 1, c.rate), c.fee);
    verify_all(tx, coins);
  }
}

TEST(Sweep, Refusals) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string a = w->get_receive_address();
  const auto info = w->get_address_info(a);
  std::map<std::string, KeyPair> keys{{a, {info->privkey, info->pubkey}}};
  const auto one = [&](int64_t value) {
    UTXO u = coin(1, value);
    u.address = a;
    u.script = info->script;
    return std::vector<UTXO>{u};
  };
  // One legacy input and one output: 196 bytes, 19,600 at the default rate.
  const std::string short_text =
      "Cannot move 0.01019599 ZUT: after the fee of 0.00019600 ZUT less than the dust limit of 0.01 ZUT would remain";
  // Expected text per set of coins and keys. With a fee of 19,600, a coin of 1,019,599 would leave
  // 999,999, one unit under the dust limit, while 1,019,600 leaves exactly 1,000,000 and passes.
  struct Case {
    std::vector<UTXO> coins;
    std::map<std::string, KeyPair> keys;
    std::string text;
  };
  std::vector<UTXO> twice = one(2 * COIN);
  twice.push_back(twice[0]);
  std::vector<UTXO> negative = one(-5);
  negative.push_back(one(2 * COIN)[0]);
  // A different output index keeps the pair from being refused as a duplicate. Their sum is
  // positive, so only a check of each single value can catch the -5.
  negative[1].vout = 1;
  const std::vector<Case> cases{
      {{}, keys, "No coins to move"},
      {one(1'019'599), keys, short_text},
      {one(1'019'600), keys, "(accepted)"},
      {twice, keys, "Coin listed twice: " + txid_of(1) + ":0"},
      {one(2 * COIN), {}, "No private key for " + a},
      {negative, keys, "Invalid coin value: " + txid_of(1) + ":0"},
      {one(MAX_MONEY + 1), keys, "Invalid coins: more than 21,000,000 ZUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal([&] { TxBuilder().build_sweep(c.coins, a, c.keys); }), c.text);
  }
  const Transaction exact = TxBuilder().build_sweep(one(1'019'600), a, keys);
  EXPECT_EQ(exact.outputs[0].value, DUST_THRESHOLD);
}

#ifdef ZUT_PQ_MODULE
TEST(MoveToPq, CandidatesAndDestination) {
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string legacy = w->get_receive_address();
  const std::string segwit = w->new_address(AddressKind::p2wpkh);
  const std::string pq = w->new_address(AddressKind::p2pq);
  // One plain coin, one pending at height 0, and two block rewards at heights 190 and 150, to be
  // judged against a tip of 200.
  plant(*w, legacy,
        {coin(1, 2 * COIN), coin(2, COIN, 0), coin(3, 50 * COIN, 190, true), coin(4, 50 * COIN, 150, true)});
  plant(*w, segwit, {coin(5, 3 * COIN)});
  plant(*w, pq, {coin(6, 9 * COIN)});
  const std::unordered_set<std::string> spent{key(w->get_address_info(segwit)->script)};

  // Tip 200: the reward at 190 has 11 confirmations and waits; the pending coin waits.
  std::vector<std::string> all;
  // The reward at 150 has 51 confirmations and is taken. The coin already on a post-quantum
  // address is left out, and the expected order is part of the check.
  for (const auto& u : move_candidates(*w, 200, spent, false)) all.push_back(u.txid);
  EXPECT_EQ(all, (std::vector<std::string>{txid_of(1), txid_of(4), txid_of(5)}));
  const auto exposed = move_candidates(*w, 200, spent, true);
  ASSERT_EQ(exposed.size(), 1u);
  EXPECT_EQ(exposed[0].txid, txid_of(5));
  // Without a tip no reward is taken.
  EXPECT_EQ(move_candidates(*w, 0, spent, false).size(), 2u);

  const size_t book = w->address_count();
  const PqMove move = build_move_to_pq(*w, move_candidates(*w, 200, spent, false), std::nullopt);
  EXPECT_EQ(move.coins, 3u);
  EXPECT_EQ(move.total, 55 * COIN);
  // Inputs are legacy, legacy and SegWit, 414 bytes at 100 units each: 41,400 in all.
  EXPECT_EQ(move.fee, (12 + 150 + 150 + 68 + 34) * 100);
  auto dest = w->get_address_info(move.destination);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->addr_type, AddressKind::p2pq);
  EXPECT_FALSE(dest->is_change);
  // The move makes a fresh receiving address instead of reusing the post-quantum one the wallet
  // already has.
  EXPECT_NE(move.destination, pq);
  ASSERT_EQ(move.tx.outputs.size(), 1u);
  EXPECT_EQ(move.tx.outputs[0].script, dest->script);
  EXPECT_EQ(move.tx.outputs[0].value, move.total - move.fee);
  // The new key is only in memory: the caller must save before broadcasting.
  EXPECT_TRUE(w->pays_address_not_on_disk({move.tx.outputs[0].script}));
  verify_all(move.tx, move_candidates(*w, 200, spent, false));

  // A refused move makes no address.
  const size_t after = w->address_count();
  // Not an exact count, because one request for an address may add several to the book.
  EXPECT_GE(after, book + 1);
  // The refusal has to come before the key is made, otherwise each failed attempt would leave an
  // unused address in the wallet.
  EXPECT_EQ(refusal([&] { build_move_to_pq(*w, {}, std::nullopt); }), "No coins to move");
  EXPECT_EQ(w->address_count(), after);
  _set_oqs_candidates(std::nullopt);
}
#endif
