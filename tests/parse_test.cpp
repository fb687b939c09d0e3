// Reading transactions back from the wire, and checking their input signatures as a node does.
#include <gtest/gtest.h>

#include "core/spend.h"
#include "core/transaction.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

using zut::test::PHRASE;
using zut::test::txid_of;
const std::string RECIPIENT = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";

// Plants one confirmed coin on a wallet address, as a synchronisation would.
void plant(ZUTWallet& w, const std::string& address, int64_t value, int n) {
  auto info = w.get_address_info(address);
  // A failed ASSERT in a void helper returns from the helper only, so the calling test would carry
  // on without this coin.
  ASSERT_TRUE(info);
  UTXO u = zut::test::coin(n, value);
  // The output index varies with n so that it is exercised too: coin 1 gets vout 1, coin 2 gets
  // vout 2, coin 3 gets vout 0.
  u.vout = static_cast<uint32_t>(n % 3);
  std::vector<UTXO> list;
  // The state of an address is replaced as a whole, so coins planted earlier on it are collected
  // first. Without this, a second coin on the same address would displace the first.
  for (const auto& existing : w.utxos())
    if (existing.address == address) list.push_back(existing);
  list.push_back(u);
  // The balance is summed from the list so that the two agree: planting 3 and then 2 coins on one
  // address reports 5.
  int64_t sum = 0;
  for (const auto& x : list) sum += x.value;
  w._replace_address_state(info->scripthash, Balance{sum, 0}, list, std::nullopt);
}

// Compares field by field, so a failure names the field that differs. The two size checks are
// ASSERTs because the loops index b by the counts of a.
void expect_same(const Transaction& a, const Transaction& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.locktime, b.locktime);
  ASSERT_EQ(a.inputs.size(), b.inputs.size());
  for (size_t i = 0; i < a.inputs.size(); ++i) {
    EXPECT_EQ(a.inputs[i].txid, b.inputs[i].txid);
    EXPECT_EQ(a.inputs[i].vout, b.inputs[i].vout);
    EXPECT_EQ(a.inputs[i].script, b.inputs[i].script);
    EXPECT_EQ(a.inputs[i].sequence, b.inputs[i].sequence);
  }
  ASSERT_EQ(a.outputs.size(), b.outputs.size());
  for (size_t i = 0; i < a.outputs.size(); ++i) {
    EXPECT_EQ(a.outputs[i].value, b.outputs[i].value);
    EXPECT_EQ(a.outputs[i].script, b.outputs[i].script);
  }
  EXPECT_EQ(a.witnesses, b.witnesses);
}

// Round trip, then every input verifies against its coin, and a changed signature byte fails.
void check_built(const Transaction& tx) {
  // The signature checks below run on this parsed copy. The built transaction supplies only the
  // coins, since the wire format carries neither the spent script nor its amount.
  Transaction back = parse_transaction_hex(tx.hex());
  expect_same(tx, back);
  EXPECT_EQ(back.hex(), tx.hex());
  EXPECT_EQ(back.txid(), tx.txid());
  // The same round trip through raw bytes with the flag passed explicitly, compared as hex so that
  // a mismatch is readable.
  EXPECT_EQ(to_hex(parse_transaction(tx.serialize(true)).serialize(true)), to_hex(tx.serialize(true)));
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i) + " " + std::string(kind_name(script_kind(tx.inputs[i].utxo->script))));
    const UTXO& u = *tx.inputs[i].utxo;
    EXPECT_EQ(verify_input(back, i, u.script, u.value), std::nullopt);
    // The BIP143 hash covers the amount; the legacy one does not.
    if (script_kind(u.script) != AddressKind::p2pkh) {
      EXPECT_NE(verify_input(back, i, u.script, u.value + 1), std::nullopt);
    }

    Transaction bad = back;
    // A legacy input has an empty witness and keeps its signature in the input script; for the
    // others it is the first witness item. This must be a reference, so that the flip below
    // changes `bad` itself.
    Bytes& sig = bad.witnesses[i].empty() ? bad.inputs[i].script : bad.witnesses[i][0];
    // For ECDSA, byte 10 lies inside the r value in both places, even though the legacy script has
    // a push length in front. The encoding stays well formed, and the refusal comes from the
    // signature check rather than from the format.
    sig[10] ^= 0x01;
    EXPECT_EQ(verify_input(bad, i, u.script, u.value), "signature does not verify");
    // Another input's coin: the key does not match that output.
    for (size_t j = 0; j < tx.inputs.size(); ++j)
      if (tx.inputs[j].utxo->script != u.script) {
        // Coins on the same address share a script and would verify for each other, hence the
        // comparison above. The amount stays that of input i, so the script is the one thing that
        // differs.
        EXPECT_NE(verify_input(back, i, tx.inputs[j].utxo->script, u.value), std::nullopt);
      }
  }
}

// Turns the outcome into text, so a table row can compare it with the exact message. Bytes that
// parse give "(accepted)", and an exception of another type escapes and fails the test.
std::string refusal(const Bytes& raw) {
  try {
    parse_transaction(raw);
  } catch (const InvalidValue& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

// Plants 1 coin on a legacy address and 3 + 2 on a segwit one, then picks amounts that force the
// wanted selection of inputs.
TEST(ParseTransaction, RoundTripsLegacySegwitAndMixed) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string legacy = w->get_receive_address();
  const std::string seg = w->new_address(AddressKind::p2wpkh);
  plant(*w, legacy, COIN, 1);
  plant(*w, seg, 3 * COIN, 2);
  plant(*w, seg, 2 * COIN, 3);
  {
    SCOPED_TRACE("legacy");
    // The last argument limits the selection to one kind of coin, here the single legacy one, so
    // the wire form has no witness section.
    Transaction tx = TxBuilder().build_from_wallet(*w, RECIPIENT, COIN / 2, std::nullopt, 0, AddressKind::p2pkh);
    EXPECT_FALSE(tx._has_witness());
    check_built(tx);
  }
  {
    SCOPED_TRACE("segwit");
    // Neither segwit coin covers 4 alone, so both are spent: 3 + 2 = 5. They share one address,
    // which gives two inputs with the same spent script.
    Transaction tx = TxBuilder().build_from_wallet(*w, RECIPIENT, 4 * COIN, std::nullopt, 0, AddressKind::p2wpkh);
    EXPECT_EQ(tx.inputs.size(), 2u);
    check_built(tx);
  }
  {
    SCOPED_TRACE("mixed");
    // With no kind given, both kinds may be spent. The segwit coins add up to exactly 5 and leave
    // nothing for a fee, so the legacy coin joins them and one transaction holds both empty and
    // filled witnesses.
    Transaction tx = TxBuilder().build_from_wallet(*w, RECIPIENT, 5 * COIN);
    EXPECT_EQ(tx.inputs.size(), 3u);
    check_built(tx);
  }
}

#ifdef ZUT_PQ_MODULE
TEST(ParseTransaction, RoundTripsPostQuantumAndMixed) {
  // This setting belongs to no object and would outlast the test, so the last line puts it back.
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string pq = w->new_address(AddressKind::p2pq);
  const std::string legacy = w->get_receive_address();
  plant(*w, pq, 2 * COIN, 4);
  plant(*w, legacy, COIN, 5);
  check_built(TxBuilder().build_from_wallet(*w, RECIPIENT, COIN, std::nullopt, 0, AddressKind::p2pq));
  // The product is taken first, so this is 2.5 coins: more than the 2 on the post-quantum address,
  // which brings in the legacy coin as well.
  check_built(TxBuilder().build_from_wallet(*w, RECIPIENT, 5 * COIN / 2));
  _set_oqs_candidates(std::nullopt);
}
#endif

TEST(ParseTransaction, MalformedBytesAreRefused) {
  // A valid one-input, one-output legacy transaction to cut and bend.
  Transaction tx;
  tx.add_input(TxInput(txid_of(7), 1, Bytes{0x51}, 5));
  tx.add_output(TxOutput(COIN, Bytes(22, 0)));
  const Bytes good = tx.serialize();
  // The uncut bytes must parse first; otherwise the refusals below would prove nothing about the
  // individual changes.
  ASSERT_EQ(to_hex(parse_transaction(good).serialize()), to_hex(good));
  Transaction wtx = tx;
  // One item of two bytes and one empty item, so that a zero-length item is also shown to survive
  // the round trip.
  wtx.witnesses[0] = {Bytes{1, 2}, Bytes{}};
  const Bytes wgood = wtx.serialize();
  ASSERT_EQ(parse_transaction(wgood).witnesses, wtx.witnesses);

  // Replaces `drop` bytes at `at` with `repl`; a drop of 0 only inserts. For example, at 4 with a
  // drop of 1 the input count is swapped for a longer encoding, while the witness flag case
  // inserts its two bytes before the count.
  auto with = [](Bytes b, size_t at, Bytes repl, size_t drop = 0) {
    b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + drop));
    b.insert(b.begin() + static_cast<long>(at), repl.begin(), repl.end());
    return b;
  };
  // The witness section of `wgood` ends in: count 02, item 02 01 02, empty item 00, locktime.
  // Offsets in `good`: version 0-3, input count 4, outpoint 5-40, script length 41, script 42,
  // sequence 43-46, output count 47, value 48-55, script length 56.
  struct Case {
    const char* name;
    Bytes raw;
    const char* expected;
  };
  // Counts are held against the bytes left before anything is read. Cut at 20 bytes, 15 follow the
  // input count, but one input needs at least 41 (36 + 1 + 4), so the count is blamed. The bytes
  // fd 01 00 encode 1 in three bytes where one is enough. With the witness section removed, the
  // first locktime byte is taken as the item count, and too few bytes remain for the locktime.
  const Case cases[] = {
      {"empty", {}, "Malformed transaction: truncated"},
      {"version only", Bytes(good.begin(), good.begin() + 4), "Malformed transaction: truncated"},
      {"cut in the outpoint", Bytes(good.begin(), good.begin() + 20),
       "Malformed transaction: input count larger than the data"},
      {"cut before the locktime", Bytes(good.begin(), good.end() - 4), "Malformed transaction: truncated"},
      {"cut in the locktime", Bytes(good.begin(), good.end() - 1), "Malformed transaction: truncated"},
      {"trailing byte", with(good, good.size(), {0x00}), "Malformed transaction: 1 trailing bytes"},
      {"witness flag 02", with(good, 4, {0x00, 0x02}), "Malformed transaction: witness flag is not 01"},
      {"huge input count", with(good, 4, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, 1),
       "Malformed transaction: input count larger than the data"},
      {"huge output count", with(good, 47, {0xfe, 0xff, 0xff, 0xff, 0x0f}, 1),
       "Malformed transaction: output count larger than the data"},
      {"input script longer than the data", with(good, 41, {0xfe, 0x00, 0x00, 0x00, 0x10}, 1),
       "Malformed transaction: input script longer than the data"},
      {"output script longer than the data", with(good, 56, {0xfd, 0xff, 0xff}, 1),
       "Malformed transaction: output script longer than the data"},
      {"non-canonical count", with(good, 4, {0xfd, 0x01, 0x00}, 1), "Malformed transaction: non-canonical count"},
      {"huge witness item count", with(wgood, wgood.size() - 9, {0xff, 0, 0, 0, 0, 0, 0, 0, 1}, 1),
       "Malformed transaction: witness item count larger than the data"},
      {"witness item longer than the data", with(wgood, wgood.size() - 8, {0xfe, 0xff, 0xff, 0xff, 0xff}, 1),
       "Malformed transaction: witness item longer than the data"},
      {"witness section missing", with(wgood, wgood.size() - 9, {}, 5), "Malformed transaction: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.raw), c.expected);
  }
  // Hex text has two refusals of its own: characters that are not digits, and an odd number of
  // digits.
  EXPECT_THROW(parse_transaction_hex("0100zz"), InvalidValue);
  EXPECT_THROW(parse_transaction_hex("010"), InvalidValue);
}

TEST(VerifyInput, RefusesWhatIsNotASignatureOfTheSpentKind) {
  const Bytes key = from_hex("bbc27228ddcb9209d7fd6f36b02f7dfa6252af40bb2f1cbc7a557da8027ff866");
  const Bytes pub = privkey_to_pubkey(key);
  const Bytes h = hash160(pub);
  // The P2PKH script: duplicate, hash, push of 20 bytes, compare, check signature. The segwit
  // script below holds the same key hash, so one key can sign for both.
  const Bytes legacy = concat(concat(Bytes{0x76, 0xa9, 0x14}, h), Bytes{0x88, 0xac});
  const Bytes seg = concat(Bytes{0x00, 0x14}, h);
  Transaction tx;
  tx.add_input(TxInput(txid_of(9), 0));
  tx.add_output(TxOutput(COIN, seg));

  Transaction a = tx;
  a.sign_input_p2wpkh(0, key, pub, 2 * COIN);
  EXPECT_EQ(verify_input(a, 0, seg, 2 * COIN), std::nullopt);
  // The transaction has one input, so index 1 is out of range; this is reported as a reason like
  // the others, not thrown.
  EXPECT_EQ(verify_input(a, 1, seg, 2 * COIN), "no such input");
  EXPECT_EQ(verify_input(a, 0, Bytes{0x51}, 2 * COIN), "spent output is of no known kind");
  EXPECT_EQ(verify_input(a, 0, legacy, 2 * COIN), "witness on a legacy input");
  Transaction b = a;
  // 0x03 is a type the verifier knows (SINGLE), so the failure is a different digest and not an
  // unknown type.
  b.witnesses[0][0].back() = 0x03;  // another hash type
  EXPECT_EQ(verify_input(b, 0, seg, 2 * COIN), "signature does not verify");
  b = a;
  b.inputs[0].script = {0x00};
  EXPECT_EQ(verify_input(b, 0, seg, 2 * COIN), "input script on a witness input");
  b = a;
  // Even an empty third item is refused: the witness must be exactly two items.
  b.witnesses[0].push_back({});
  EXPECT_EQ(verify_input(b, 0, seg, 2 * COIN), "witness is not a signature and a compressed key");

  Transaction c = tx;
  c.sign_input_p2pkh(0, key, pub, legacy);
  // The legacy digest does not cover the amount, so 0 is accepted here.
  EXPECT_EQ(verify_input(c, 0, legacy, 0), std::nullopt);
  Transaction d = c;
  d.inputs[0].script.push_back(0x51);  // anything after the two pushes
  EXPECT_EQ(verify_input(d, 0, legacy, 0), "input script is not a signature and a key");
  d = c;
  // The script ends with the public key, so this changes the key's last byte. The key is compared
  // with the hash in the spent output, which gives a more precise reason than a failed signature.
  d.inputs[0].script.back() ^= 1;  // another key
  EXPECT_EQ(verify_input(d, 0, legacy, 0), "public key does not match the spent output");
  EXPECT_EQ(verify_input(c, 0, seg, 0), "input script on a witness input");
}

// Each ECDSA hash type signs what Bitcoin says it signs: a signature stays valid under exactly
// the changes its type leaves out, and only the six types are understood.
TEST(VerifyInput, EveryEcdsaHashTypeCoversWhatItSays) {
  const Bytes key = from_hex("bbc27228ddcb9209d7fd6f36b02f7dfa6252af40bb2f1cbc7a557da8027ff866");
  const Bytes pub = privkey_to_pubkey(key);
  const Bytes h = hash160(pub);
  const Bytes legacy = concat(concat(Bytes{0x76, 0xa9, 0x14}, h), Bytes{0x88, 0xac});
  const Bytes seg = concat(Bytes{0x00, 0x14}, h);
  const int64_t amount = 2 * COIN;
  // Signs input 0 of `tx`, spending `spent`, with hash type `t`.
  auto sign = [&](Transaction tx, const Bytes& spent, uint32_t t) {
    const bool witness = spent == seg;
    // For a P2WPKH coin, BIP143 hashes the P2PKH script of the same key hash in place of the spent
    // script, hence `legacy` in the witness branch.
    Bytes digest = witness ? tx._sighash_bip143(0, legacy, amount, t) : tx._sighash_legacy(0, spent, t);
    Bytes sig = sign_transaction(digest, key);
    // The last byte of the signature tells the verifier which digest to build. It must equal the
    // type hashed above, or even an untouched transaction would fail.
    sig.back() = static_cast<uint8_t>(t);
    if (witness) {
      tx.witnesses[0] = {sig, pub};
    } else {
      // A varint can serve as the push opcode here because both lengths are below 76, where a push
      // is just its length byte.
      tx.inputs[0].script = concat(concat(varint(sig.size()), sig), concat(varint(pub.size()), pub));
    }
    return tx;
  };
  // Two inputs and two outputs, so that input 0 has an output of its own as well as another input
  // and output to change.
  Transaction base;
  base.add_input(TxInput(txid_of(1), 0));
  base.add_input(TxInput(txid_of(2), 1));
  base.add_output(TxOutput(COIN, seg));
  base.add_output(TxOutput(COIN / 2, legacy));

  // What each change touches: another output, this input's own output (index 0), another
  // input's sequence, one input more.
  struct Change {
    const char* name;
    void (*apply)(Transaction&);
  };
  const Change changes[] = {
      {"other output", [](Transaction& t) { t.outputs[1].value -= 1; }},
      {"own output", [](Transaction& t) { t.outputs[0].value -= 1; }},
      {"other sequence", [](Transaction& t) { t.inputs[1].sequence = 7; }},
      {"added input", [](Transaction& t) { t.add_input(TxInput(txid_of(3), 2)); }},
  };
  struct Case {
    uint32_t type;
    // The positions follow the order of `changes`, so a new change needs a new column in each row.
    bool survives[4];  // per change above
  };
  // NONE drops the outputs and SINGLE keeps only output 0; both leave out the other inputs'
  // sequences but still cover their outpoints, so an added input breaks them. ANYONECANPAY leaves
  // out the other inputs altogether, so ALL with it survives a changed sequence and an added
  // input, but no changed output.
  const Case cases[] = {
      {SIGHASH_ALL, {false, false, false, false}},
      {SIGHASH_NONE, {true, true, true, false}},
      {SIGHASH_SINGLE, {true, false, true, false}},
      {SIGHASH_ALL | SIGHASH_ANYONECANPAY, {false, false, true, true}},
      {SIGHASH_NONE | SIGHASH_ANYONECANPAY, {true, true, true, true}},
      {SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, {true, false, true, true}},
  };
  for (const Bytes& spent : {legacy, seg}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((spent == seg ? "p2wpkh, type " : "p2pkh, type ") + std::to_string(c.type));
      const Transaction signed_tx = sign(base, spent, c.type);
      EXPECT_EQ(verify_input(signed_tx, 0, spent, amount), std::nullopt);
      for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(changes[k].name);
        // Each change starts from a fresh signed copy, so the effects do not add up.
        Transaction changed = signed_tx;
        changes[k].apply(changed);
        // Read back from the wire, as a node gets it (the signing copy keeps cached digests).
        EXPECT_EQ(verify_input(parse_transaction(changed.serialize()), 0, spent, amount) == std::nullopt,
                  c.survives[k]);
      }
    }
    // These are signed over a digest made with the same type, so the type itself is what gets
    // refused. 0x41 and 0xc1 are known types with an extra bit 0x40, which a verifier masking the
    // byte would let through; 0x80 has no base type.
    for (uint32_t t : {0x00u, 0x04u, 0x41u, 0x80u, 0x84u, 0xc1u}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(verify_input(sign(base, spent, t), 0, spent, amount), "signature hash type not understood");
    }
  }
  // Legacy SINGLE at an input without an output of its index: the signature is over 1.
  Transaction short_tx = base;
  // One output is left, so input 1 has no output at index 1.
  short_tx.outputs.pop_back();
  // The number 1 as a 32-byte little-endian hash: the first byte is 1 and the rest are zero.
  Bytes one(32, 0);
  one[0] = 1;
  Bytes sig = sign_transaction(one, key);
  sig.back() = SIGHASH_SINGLE;
  short_tx.inputs[1].script = concat(concat(varint(sig.size()), sig), concat(varint(pub.size()), pub));
  EXPECT_EQ(verify_input(short_tx, 1, legacy, amount), std::nullopt);
}
