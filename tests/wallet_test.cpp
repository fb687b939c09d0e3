// Address book, balances and coin selection of ZUTWallet (no files here).
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>

#include "core/network.h"
#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;

// Fixed key bytes: p2pq entries are stored bytes, no library is needed to hold them.
std::pair<Bytes, Bytes> fake_pq_keys(uint8_t seed) {
  return {Bytes(MLDSA44_PRIVKEY_SIZE, seed), Bytes(MLDSA44_PUBKEY_SIZE, static_cast<uint8_t>(seed + 1))};
}

// Post-quantum generation reports the library missing for the duration of a test.
struct NoPqLibrary {
  NoPqLibrary() { _set_oqs_candidates(std::vector<std::string>{}); }
  ~NoPqLibrary() { _set_oqs_candidates(std::nullopt); }
};

std::vector<AddressInfo> of_kind(const ZUTWallet& w, AddressKind kind, bool change) {
  std::vector<AddressInfo> out;
  for (auto& a : w.addresses())
    if (a.addr_type == kind && a.is_change == change) out.push_back(a);
  return out;
}

UTXO coin(int64_t coins, const std::string& kind, int64_t height = 100, bool coinbase = false, std::string txid = "") {
  UTXO u;
  u.txid = txid.empty() ? std::to_string(coins) + kind : txid;
  u.value = coins * COIN;
  u.height = height;
  u.is_coinbase = coinbase;
  // Only the first two bytes tell the kind.
  u.script = kind == "p2wpkh" ? Bytes{0x00, 0x14} : kind == "p2pq" ? Bytes{0x52, 0x14} : Bytes{0x76, 0xa9};
  return u;
}

// A wallet whose first address holds the given outputs (address and script are then the book's,
// so tests put outputs under addresses of the matching kind themselves).
void give(ZUTWallet& w, const std::string& address, std::vector<UTXO> utxos, Balance b = {}) {
  auto info = w.get_address_info(address);
  ASSERT_TRUE(info);
  w._replace_address_state(info->scripthash, b, utxos, std::nullopt);
}

std::vector<int64_t> coins_of(const std::vector<UTXO>& us) {
  std::vector<int64_t> out;
  for (auto& u : us) out.push_back(u.value / COIN);
  return out;
}

}  // namespace

TEST(WalletBook, NewWalletHoldsThirteenLegacyAddresses) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  auto book = w->addresses();
  ASSERT_EQ(book.size(), 13u);
  EXPECT_EQ(w->receive_index(), 10u);
  EXPECT_EQ(w->change_index(), 3u);
  for (size_t i = 0; i < 13; ++i) {
    const auto& a = book[i];
    bool change = i >= 10;
    uint32_t index = change ? static_cast<uint32_t>(i - 10) : static_cast<uint32_t>(i);
    EXPECT_EQ(a.addr_type, AddressKind::p2pkh);
    EXPECT_EQ(a.is_change, change);
    EXPECT_EQ(a.index, index);
    EXPECT_EQ(a.path, "m/44'/60'/0'/" + std::to_string(change ? 1 : 0) + "/" + std::to_string(index));
    // The cached chain node gives what a full derivation from the root gives.
    HDKey node = HDKey::from_seed(mnemonic_to_seed(PHRASE)).derive(a.path);
    EXPECT_EQ(a.privkey, node.privkey);
    EXPECT_EQ(a.pubkey, node.pubkey);
    EXPECT_EQ(a.address, pubkey_to_p2pkh_address(node.pubkey));
    EXPECT_EQ(a.scripthash, script_to_scripthash(address_to_script(a.address)));
  }
  auto receive = w->get_all_addresses();
  ASSERT_EQ(receive.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(receive[i], book[i].address);
}

TEST(WalletBook, MakingWallets) {
  auto a = ZUTWallet::from_mnemonic(PHRASE);
  auto b = ZUTWallet::from_mnemonic(PHRASE);
  auto ba = a->addresses(), bb = b->addresses();
  ASSERT_EQ(ba.size(), bb.size());
  for (size_t i = 0; i < ba.size(); ++i) {
    EXPECT_EQ(ba[i].address, bb[i].address);
    EXPECT_EQ(ba[i].privkey, bb[i].privkey);
  }
  auto [w1, m1] = ZUTWallet::create_new();
  auto [w2, m2] = ZUTWallet::create_new();
  EXPECT_NE(m1, m2);
  EXPECT_EQ(w1->mnemonic(), m1);
  EXPECT_EQ(w1->addresses().size(), 13u);
}

// A phrase as a person types or pastes it: any white space between the words and any letter case
// give the wallet of the clean phrase, which is what the wallet keeps and saves. A refusal gives
// one reason: an unknown word before a wrong count before a wrong checksum.
TEST(WalletBook, RestoringFromATypedPhrase) {
  const std::string& phrase_24 = test::PHRASE_24;
  // The words of `phrase` joined by `gap`, the first `n` of them (all when 0).
  auto joined = [](const std::string& phrase, const std::string& gap, size_t n = 0) {
    std::istringstream in(phrase);
    std::string word, out;
    for (size_t i = 0; in >> word && (n == 0 || i < n); ++i) out += (i ? gap : "") + word;
    return out;
  };
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string list = "is not in the BIP39 word list";
  const std::string counts = "; a phrase has 12, 15, 18, 21 or 24 words";
  struct Case {
    std::string name, typed;
    std::string kept;     // accepted: the phrase the wallet keeps
    std::string refusal;  // refused: what follows "Invalid mnemonic: "
  };
  const std::vector<Case> cases = {
      {"clean", PHRASE, PHRASE, ""},
      {"spaces around and between", "  " + joined(PHRASE, "   ") + " ", PHRASE, ""},
      {"tabs and line breaks", "\n" + joined(PHRASE, "\t") + "\r\n", PHRASE, ""},
      {"one word a line", joined(PHRASE, "\r\n\v\f"), PHRASE, ""},
      {"no-break and ideographic spaces", joined(PHRASE, "\xc2\xa0") + "\xe3\x80\x80", PHRASE, ""},
      {"upper case", upper(PHRASE), PHRASE, ""},
      {"mixed case, 24 words", "Abandon aBANDON " + joined(phrase_24, " \t").substr(16), phrase_24, ""},
      {"empty", "", "", "the phrase is empty"},
      {"white space only", " \t\n ", "", "the phrase is empty"},
      {"unknown word", joined(PHRASE, " ", 2) + " abcd " + PHRASE.substr(16), "", "word 3 \"abcd\" " + list},
      {"unknown word, typed", "ABANDON\tAbcd", "", "word 2 \"abcd\" " + list},  // also before the count
      {"a word run into the next", joined(PHRASE, " ", 10) + " abandonabout", "", "word 11 \"abandonabout\" " + list},
      {"control character", joined(PHRASE, " ", 11) + " about\x1b[2J", "", "word 12 \"about?[2j\" " + list},
      {"a long word cut short", PHRASE + std::string(40, 'x'), "",
       "word 12 \"about" + std::string(27, 'x') + "…\" " + list},
      {"one word", "abandon", "", "1 word" + counts},
      {"11 words", joined(PHRASE, " ", 11), "", "11 words" + counts},
      {"13 words", PHRASE + " about", "", "13 words" + counts},
      {"25 words", phrase_24 + "\nabandon", "", "25 words" + counts},
      {"bad checksum", joined(PHRASE, " ", 11) + " abandon", "",
       "the checksum does not match (a word is wrong or out of order)"},
      {"out of order", "about " + joined(PHRASE, " ", 11), "",
       "the checksum does not match (a word is wrong or out of order)"},
  };
  const auto clean_12 = ZUTWallet::from_mnemonic(PHRASE)->get_all_addresses();
  ASSERT_EQ(clean_12.front(), "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      auto w = ZUTWallet::from_mnemonic(c.typed);
      EXPECT_EQ(w->mnemonic(), c.kept);
      EXPECT_NE(w->_body_json().find("\"mnemonic\": \"" + c.kept + "\""), std::string::npos);
      const HDKey root = HDKey::from_seed(mnemonic_to_seed(c.kept));
      for (const auto& a : w->addresses()) EXPECT_EQ(a.privkey, root.derive(a.path).privkey) << a.path;
      if (c.kept == PHRASE) {
        EXPECT_EQ(w->get_all_addresses(), clean_12);
      }
    } else {
      try {
        ZUTWallet::from_mnemonic(c.typed);
        ADD_FAILURE() << "accepted";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid mnemonic: " + c.refusal);
      }
    }
  }
}

TEST(WalletBook, NewAddressBatchesAndSharedCounters) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::string sw = w->new_address(AddressKind::p2wpkh);
  auto rx = of_kind(*w, AddressKind::p2wpkh, false), chg = of_kind(*w, AddressKind::p2wpkh, true);
  ASSERT_EQ(rx.size(), 5u);
  ASSERT_EQ(chg.size(), 2u);
  EXPECT_EQ(rx.front().index, 10u);
  EXPECT_EQ(rx.back().index, 14u);
  EXPECT_EQ(rx.back().address, sw);
  EXPECT_EQ(rx.back().path, "m/84'/60'/0'/0/14");
  EXPECT_EQ(sw, pubkey_to_p2wpkh_address(rx.back().pubkey));
  EXPECT_EQ(chg[0].index, 3u);
  EXPECT_EQ(chg[1].index, 4u);
  EXPECT_EQ(w->receive_index(), 15u);
  EXPECT_EQ(w->change_index(), 5u);
  // The next legacy address continues the shared receive chain.
  auto legacy = w->get_address_info(w->new_address(AddressKind::p2pkh));
  EXPECT_EQ(legacy->index, 15u);
  EXPECT_EQ(legacy->addr_type, AddressKind::p2pkh);
  // Once SegWit exists, one address at a time.
  EXPECT_EQ(w->get_address_info(w->new_address(AddressKind::p2wpkh))->index, 16u);
  // Unknown tags make legacy addresses.

  auto fresh = ZUTWallet::from_mnemonic(PHRASE);
  auto made = fresh->get_address_info(fresh->new_address(AddressKind::p2wpkh, true));
  EXPECT_EQ(of_kind(*fresh, AddressKind::p2wpkh, false).size(), 0u);
  EXPECT_EQ(of_kind(*fresh, AddressKind::p2wpkh, true).size(), 1u);
  EXPECT_TRUE(made->is_change);
  EXPECT_EQ(made->index, 3u);
  EXPECT_EQ(fresh->change_index(), 4u);
}

TEST(WalletBook, ReceiveAddressSkipsUsedOrFundedEntries) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  auto book = w->addresses();
  EXPECT_EQ(w->get_receive_address(), book[0].address);
  // History without balance, and balance without history: neither is a candidate.
  w->_replace_address_state(book[0].scripthash, {}, {}, std::vector<HistoryEntry>{{"aa", 5, {}}});
  w->_replace_address_state(book[1].scripthash, {0, 7}, {}, std::vector<HistoryEntry>{});
  EXPECT_EQ(w->get_receive_address(), book[2].address);
  // Change entries never count; with every receive address used, five new ones appear.
  for (size_t i = 2; i < 10; ++i)
    w->_replace_address_state(book[i].scripthash, {}, {}, std::vector<HistoryEntry>{{"bb", 1, {}}});
  std::string r = w->get_receive_address();
  auto info = w->get_address_info(r);
  EXPECT_EQ(info->index, 10u);
  EXPECT_FALSE(info->is_change);
  EXPECT_EQ(w->addresses().size(), 18u);
  EXPECT_EQ(w->get_receive_address(), r);  // not reserved
  EXPECT_EQ(w->addresses().size(), 18u);
}

TEST(WalletBook, ChangeAddressesAreHandedOutOnce) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::vector<uint32_t> indexes;
  for (int i = 0; i < 4; ++i) indexes.push_back(w->get_address_info(w->get_change_address())->index);
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(w->change_index(), 4u);

  // A used change address is skipped even when never handed out.
  auto w2 = ZUTWallet::from_mnemonic(PHRASE);
  auto change0 = of_kind(*w2, AddressKind::p2pkh, true)[0];
  w2->_replace_address_state(change0.scripthash, {}, {}, std::vector<HistoryEntry>{{"cc", 3, {}}});
  EXPECT_EQ(w2->get_address_info(w2->get_change_address(AddressKind::p2pkh))->index, 1u);
}

TEST(WalletBook, PostQuantumWithoutTheLibrary) {
  NoPqLibrary guard;
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  EXPECT_THROW(w->new_address(AddressKind::p2pq), MissingLibrary);
  EXPECT_THROW(w->_generate_pq_addresses(1), MissingLibrary);
  EXPECT_EQ(w->addresses().size(), 13u);

  // Stored post-quantum change keys are handed out without touching the library.
  auto [priv, pub] = fake_pq_keys(1);
  w->_restore_pq_address(priv, pub, true);
  std::string first = w->get_change_address(AddressKind::p2pq);
  auto info = w->get_address_info(first);
  EXPECT_EQ(info->addr_type, AddressKind::p2pq);
  EXPECT_EQ(info->path, "pq/independent");
  EXPECT_EQ(info->index, 0u);
  EXPECT_EQ(first, pubkey_to_pq_address(pub));
  EXPECT_EQ(script_kind(info->script), AddressKind::p2pq);
  try {
    w->get_change_address(AddressKind::p2pq);
    ADD_FAILURE();
  } catch (const MissingLibrary& e) {
    EXPECT_NE(std::string(e.what()).find("ML-DSA-44"), std::string::npos);
  }
  EXPECT_EQ(w->addresses().size(), 14u);
}

TEST(WalletBook, RemoveAddress) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  auto book = w->addresses();
  auto expect_error = [&](const std::string& addr, const char* text) {
    try {
      w->remove_address(addr);
      ADD_FAILURE() << addr;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expect_error("RNotInThisWallet", "Address not found in wallet");
  give(*w, book[3].address, {coin(1, "p2pkh")}, {100000000, 0});
  expect_error(book[3].address, "Address has UTXOs — refusing to delete");
  EXPECT_TRUE(w->is_mine(book[3].address));
  EXPECT_EQ(w->balance_confirmed(), 100000000);

  w->_replace_address_state(book[4].scripthash, {5, 0}, {}, std::vector<HistoryEntry>{{"dd", 1, {}}});
  w->remove_address(book[4].address);
  EXPECT_FALSE(w->is_mine(book[4].address));
  EXPECT_FALSE(w->get_address_info(book[4].address));
  EXPECT_EQ(w->balance_confirmed(), 100000000);                      // its balance record went with it
  EXPECT_EQ(w->_get_history_for_sh(book[4].scripthash).size(), 1u);  // the history stays
  EXPECT_FALSE(w->_address_of_scripthash(book[4].scripthash));
  EXPECT_EQ(w->receive_index(), 10u);
  for (int i = 0; i < 5; ++i) w->new_address();
  EXPECT_FALSE(w->is_mine(book[4].address));
  // The book order and lookups survive a removal in the middle.
  auto after = w->addresses();
  EXPECT_EQ(after[4].address, book[5].address);
  EXPECT_EQ(w->get_address_info(book[12].address)->index, 2u);
}

TEST(WalletSyncState, ReplacingOneAddress) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  auto book = w->addresses();
  give(*w, book[0].address, {coin(1, "p2pkh"), coin(2, "p2pkh")});
  give(*w, book[1].address, {coin(3, "p2pkh")});
  give(*w, book[0].address, {coin(4, "p2pkh")}, {400000000, 0});
  auto us = w->utxos();
  ASSERT_EQ(coins_of(us), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(us[1].address, book[0].address);
  EXPECT_EQ(us[1].script, book[0].script);
  EXPECT_TRUE(w->_get_history_for_sh(book[0].scripthash).empty());

  // An unknown scripthash: refused when required, otherwise stored with no address or script.
  EXPECT_FALSE(w->_replace_address_state("ff", {1, 0}, {coin(9, "p2pkh")}, std::nullopt, true));
  EXPECT_EQ(w->utxos().size(), 2u);
  EXPECT_FALSE(w->_replace_address_state("ff", {1, 0}, {coin(9, "p2pkh")}, std::nullopt));
  EXPECT_TRUE(w->utxos().back().address.empty());
  EXPECT_TRUE(w->utxos().back().script.empty());

  give(*w, book[2].address,
       {coin(5, "p2pkh", 1, false, "t"), coin(6, "p2pkh", 1, false, "t"), coin(5, "p2pkh", 1, false, "t")});
  w->_dedup_utxos();  // the same (txid, vout) twice: the first one stays
  EXPECT_EQ(coins_of(w->utxos()), (std::vector<int64_t>{3, 4, 9, 5}));
}

// A transaction the server took counts at once, as the server will answer: its coins leave the
// list and the spending address's "unconfirmed", its outputs to the book join both at height 0,
// and each address touched gets a mempool entry. Applied again, or after the server's answer for
// an address came first, nothing is counted twice; the server's next answer replaces it all.
TEST(WalletSyncState, SentTransactionCountsAtOnce) {
  using zut::test::txid_of;
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const auto book = w->addresses();
  const AddressInfo& from = book[0];
  const AddressInfo& other = book[1];
  const AddressInfo& self = book[2];
  const AddressInfo change = of_kind(*w, AddressKind::p2pkh, true).front();
  UTXO two = coin(2, "p2pkh", 100, false, txid_of(1)), three = coin(3, "p2pkh", 100, false, txid_of(2));
  const std::vector<HistoryEntry> past = {{txid_of(1), 100, std::nullopt}, {txid_of(2), 100, std::nullopt}};
  w->_replace_address_state(from.scripthash, {5 * COIN, 0}, {two, three}, past);
  give(*w, other.address, {coin(1, "p2pkh", 100, false, txid_of(3))}, {COIN, 0});

  // Spends both coins of `from`: 4 ZUT away, 0.9 back as change, 0.05 to the wallet's own address.
  Transaction tx;
  for (UTXO u : {two, three}) {
    u.address = from.address;
    u.script = from.script;
    TxInput in(u.txid, u.vout);
    in.utxo = u;
    tx.add_input(in);
  }
  tx.add_output(TxOutput::to_address(4 * COIN, "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj"));
  tx.add_output(TxOutput(90'000'000, change.script));
  tx.add_output(TxOutput(5'000'000, self.script));
  const std::string txid = tx.txid();

  auto check = [&](const ZUTWallet& w) {
    const auto us = w.utxos();
    ASSERT_EQ(us.size(), 3u);
    EXPECT_EQ(us[0].txid, txid_of(3));
    for (size_t k : {1, 2}) {
      SCOPED_TRACE(k);
      EXPECT_EQ(us[k].txid, txid);
      EXPECT_EQ(us[k].vout, k);
      EXPECT_EQ(us[k].height, 0);
      EXPECT_FALSE(us[k].is_coinbase);
      EXPECT_EQ(us[k].address, (k == 1 ? change : self).address);
      EXPECT_EQ(us[k].script, (k == 1 ? change : self).script);
    }
    const auto records = w.balances();
    EXPECT_EQ(records.at(from.scripthash).confirmed, 5 * COIN);
    EXPECT_EQ(records.at(from.scripthash).unconfirmed, -5 * COIN);
    EXPECT_EQ(records.at(change.scripthash).unconfirmed, 90'000'000);
    EXPECT_EQ(records.at(self.scripthash).unconfirmed, 5'000'000);
    EXPECT_EQ(w.balance_total(), COIN + 95'000'000);
    // Only the untouched confirmed coin can pay now; the change waits for its block.
    EXPECT_EQ(w.balance_by_type(200).at(AddressKind::p2pkh), COIN);
    EXPECT_EQ(coins_of(w.eligible_utxos(200)), (std::vector<int64_t>{1}));
    EXPECT_TRUE(w.get_utxos_for_amount(2 * COIN, 0, 200).empty());
    for (const AddressInfo* a : {&from, &change, &self}) {
      const auto h = w._get_history_for_sh(a->scripthash);
      ASSERT_FALSE(h.empty());
      EXPECT_EQ(h.back().tx_hash, txid);
      EXPECT_EQ(h.back().height, 0);
      EXPECT_EQ(std::count_if(h.begin(), h.end(), [&](const HistoryEntry& e) { return e.tx_hash == txid; }), 1);
    }
    EXPECT_EQ(w._get_history_for_sh(from.scripthash).size(), 3u);
    EXPECT_TRUE(w._get_history_for_sh(other.scripthash).empty());
    EXPECT_EQ(w._cached_coinbase(txid), false);
  };
  w->apply_sent(tx);
  check(*w);
  w->apply_sent(tx);
  check(*w);

  // The server's answer for the change address came first (a notification): it is not counted
  // again.
  {
    auto first = ZUTWallet::from_mnemonic(PHRASE);
    first->_replace_address_state(from.scripthash, {5 * COIN, 0}, {two, three}, past);
    first->_replace_address_state(other.scripthash, {COIN, 0}, {coin(1, "p2pkh", 100, false, txid_of(3))},
                                  std::nullopt);
    UTXO served = coin(0, "p2pkh", 0, false, txid);
    served.value = 90'000'000;
    served.vout = 1;
    first->_replace_address_state(change.scripthash, {0, 90'000'000}, {served}, std::nullopt);
    first->apply_sent(tx);
    check(*first);
  }

  // The next synchronisation's word replaces it: a server that has not seen the payment yet
  // lists the coins again, and the change goes.
  w->_replace_address_state(from.scripthash, {5 * COIN, 0}, {two, three}, past);
  w->_replace_address_state(change.scripthash, {0, 0}, {}, std::vector<HistoryEntry>{});
  w->_replace_address_state(self.scripthash, {0, 0}, {}, std::vector<HistoryEntry>{});
  EXPECT_EQ(coins_of(w->utxos()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(w->balance_unconfirmed(), 0);
  EXPECT_EQ(w->balance_total(), 6 * COIN);
  EXPECT_EQ(w->_get_history_for_sh(from.scripthash).size(), 2u);
}

TEST(WalletBalances, TotalsAndMaturity) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  EXPECT_EQ(w->balance_confirmed(), 0);
  EXPECT_EQ(w->balance_unconfirmed(), 0);
  EXPECT_EQ(w->balance_total(), 0);
  auto book = w->addresses();
  give(*w, book[0].address, {coin(2, "p2pkh", 100, true), coin(1, "p2pkh", 90)}, {300000000, -50});
  give(*w, book[1].address, {coin(4, "p2pkh", 0)}, {0, 400000000});
  EXPECT_EQ(w->balance_confirmed(), 300000000);
  EXPECT_EQ(w->balance_unconfirmed(), 399999950);
  EXPECT_EQ(w->balance_total(), 699999950);

  struct Case {
    int64_t tip, immature, by_type_p2pkh;
  };
  // Coinbase at height 100: 29 confirmations at tip 128, 30 at 129. With tip 0 it counts as
  // immature for the balance but as available for the per-kind sum and selection.
  for (Case c : {Case{128, 2, 1}, Case{129, 0, 3}, Case{0, 2, 3}}) {
    SCOPED_TRACE(c.tip);
    EXPECT_EQ(w->balance_immature(c.tip), c.immature * COIN);
    EXPECT_EQ(w->balance_spendable(c.tip), 300000000 - c.immature * COIN);
    EXPECT_EQ(w->balance_by_type(c.tip).at(AddressKind::p2pkh), c.by_type_p2pkh * COIN);
    EXPECT_EQ(w->immature_utxos(c.tip).size(), c.immature ? 1u : 0u);
  }
  EXPECT_EQ(w->immature_utxos(128)[0].second, 29);
  EXPECT_EQ(coins_of(w->get_utxos_for_amount(3 * COIN, 0, 0)), (std::vector<int64_t>{2, 1}));
  EXPECT_TRUE(w->get_utxos_for_amount(3 * COIN, 0, 128).empty());
  // The unconfirmed 4 coins would cover it, but are never selected.
  EXPECT_TRUE(w->get_utxos_for_amount(4 * COIN).empty());
  auto by_type = w->balance_by_type();
  EXPECT_EQ(by_type.size(), 3u);
  EXPECT_EQ(by_type.at(AddressKind::p2wpkh), 0);
  EXPECT_EQ(by_type.at(AddressKind::p2pq), 0);
}

TEST(WalletBalances, CoinSelection) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  auto addr = w->addresses()[0].address;
  // Scripts here are set per coin; give() would overwrite them, so replace through a state with
  // the book's script of a matching kind.
  std::string sw = w->new_address(AddressKind::p2wpkh);
  give(*w, addr, {coin(5, "p2pkh"), coin(3, "p2pkh"), coin(8, "p2pkh")});
  give(*w, sw, {coin(20, "p2wpkh")});
  const int64_t C = COIN;
  struct Case {
    int64_t amount, fee;
    std::optional<AddressKind> kind;
    std::vector<int64_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {10 * C, 0, std::nullopt, {8, 5}},
           {9 * C, 1 * C, std::nullopt, {8, 5}},
           {17 * C, 0, std::nullopt, {8, 5, 3, 20}},
           {10 * C, 0, AddressKind::p2wpkh, {20}},
           {10 * C, 0, AddressKind::p2pq, {}},
           {37 * C, 0, std::nullopt, {}},
           {INT64_MAX, INT64_MAX, std::nullopt, {}},
       }) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(coins_of(w->get_utxos_for_amount(c.amount, c.fee, 0, c.kind)), c.expected);
  }
  EXPECT_EQ(w->utxo_type(w->utxos().back()), AddressKind::p2wpkh);

  // Equal kind and value keep their order in the output list.
  give(*w, addr, {coin(1, "p2pkh", 5, false, "a"), coin(1, "p2pkh", 5, false, "b"), coin(1, "p2pkh", 5, false, "c")});
  auto picked = w->get_utxos_for_amount(3 * C);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].txid + picked[1].txid + picked[2].txid, "abc");
}

TEST(WalletBalances, FormatAmount) {
  EXPECT_EQ(ZUTWallet::format_amount(0), "0.00000000 ZUT");
  EXPECT_EQ(ZUTWallet::format_amount(123456789), "1.23456789 ZUT");
  EXPECT_EQ(ZUTWallet::format_amount(-5), "-0.00000005 ZUT");
  EXPECT_EQ(ZUTWallet::format_amount(2100000000000000), "21000000.00000000 ZUT");
}

// Readers on one thread, writers on another: snapshots stay consistent.
TEST(WalletThreads, SnapshotsWhileTheBookGrows) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      std::string a = w->new_address(i % 2 ? AddressKind::p2pkh : AddressKind::p2wpkh, i % 3 == 0);
      w->_replace_address_state(w->get_address_info(a)->scripthash, {1, 0}, {coin(1, "p2pkh")}, std::nullopt);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto book = w->addresses();
    for (const auto& a : book) ASSERT_EQ(w->_address_of_scripthash(a.scripthash), a.address);
    (void)w->get_utxos_for_amount(5 * COIN);
    (void)w->balance_by_type();
  }
  writer.join();
  EXPECT_EQ(w->balance_confirmed(), 200);
}

// A key whose write failed is dropped only while it is bare: not on disk, no coins, no balance,
// no history. Its traces in the book go with it.
TEST(WalletBook, DiscardUnsavedDropsOnlyBareUnsavedKeys) {
  // Read from a file: every address it holds is on disk.
  auto w = ZUTWallet::load(std::string(ZUT_TEST_DATA_DIR) + "/wallet_all_kinds.zutw",
                           "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93 ");
  const auto loaded = w->addresses();
  std::vector<std::string> on_disk;
  for (const auto& a : loaded) on_disk.push_back(a.address);
  EXPECT_TRUE(w->unsaved_addresses(AddressKind::p2pq).empty());

  std::vector<std::string> made;
  for (uint8_t seed : {10, 20, 30, 40, 50}) {
    auto [priv, pub] = fake_pq_keys(seed);
    w->_restore_pq_address(priv, pub, seed == 50);
    made.push_back(pubkey_to_pq_address(pub));
  }
  EXPECT_EQ(w->unsaved_addresses(AddressKind::p2pq), made);
  auto sh = [&](size_t i) { return w->get_address_info(made[i])->scripthash; };
  w->_replace_address_state(sh(0), {0, 5}, {}, std::nullopt);                                          // balance
  w->_replace_address_state(sh(1), {}, {}, std::vector<HistoryEntry>{{std::string(64, 'e'), 7, {}}});  // history
  w->_replace_address_state(sh(2), {}, {coin(1, "p2pq")}, std::nullopt);                               // an output
  w->_replace_address_state(sh(4), {}, {}, std::vector<HistoryEntry>{});                               // read, empty
  w->_mark_subscribed(sh(4));
  const std::string sh3 = sh(3), sh4 = sh(4);

  std::vector<std::string> asked = on_disk;
  asked.insert(asked.end(), made.begin(), made.end());
  asked.push_back("zut1zNotInThisWallet");
  EXPECT_EQ(w->discard_unsaved(asked), (std::vector<std::string>{made[3], made[4]}));
  EXPECT_EQ(w->address_count(), loaded.size() + 3);
  for (const auto& a : on_disk) EXPECT_TRUE(w->is_mine(a)) << a;
  for (size_t i : {0, 1, 2}) EXPECT_TRUE(w->is_mine(made[i])) << i;
  EXPECT_FALSE(w->is_mine(made[3]));
  EXPECT_FALSE(w->_address_of_scripthash(sh3));
  EXPECT_FALSE(w->_address_of_scripthash(sh4));
  EXPECT_FALSE(w->_is_synced(sh4));
  EXPECT_EQ(w->_subscribed().count(sh4), 0u);
  EXPECT_EQ(w->balances().count(sh4), 0u);
  EXPECT_TRUE(w->discard_unsaved({made[3]}).empty());  // gone already
}

// A receiving address handed to a payer must survive the program: a post-quantum one only
// once a file holds its key.
TEST(WalletBook, ReceiveAddressIsNeverAnUnsavedPostQuantumKey) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  for (const auto& a : w->addresses())
    if (!a.is_change)
      w->_replace_address_state(a.scripthash, {}, {}, std::vector<HistoryEntry>{{std::string(64, 'a'), 1, {}}});
  auto [priv, pub] = fake_pq_keys(7);
  w->_restore_pq_address(priv, pub, false);
  const std::string pq = pubkey_to_pq_address(pub);
  const std::string r = w->get_receive_address();
  EXPECT_NE(r, pq);
  EXPECT_EQ(w->get_address_info(r)->addr_type, AddressKind::p2pkh);
  EXPECT_EQ(w->get_address_info(r)->index, 10u);  // a new legacy batch rather than the unsaved key
}
