/*
 * Checks transactions at the byte level: wire encoding, legacy and BIP143 signature hashes, and
 * signing of P2PKH, P2WPKH and post-quantum inputs. Expected values come from JSON vectors, from
 * sizes worked out by hand, or from verifying a fresh signature against a recomputed hash. Most
 * hand-built cases start from the same unsigned transaction with two inputs and one output, made
 * anew for each test, so signing in one cannot leak into another. The last test alone needs a
 * post-quantum module, named at compile time.
 */
#include <gtest/gtest.h>

#include "core/transaction.h"
#include "tests/support/coins.h"
#include "tests/support/test_data.h"
#include "core/transaction/parse.h"

using namespace zut;

namespace {
// Ids are written in display order; serialization reverses the bytes.
const std::string TXID_A = "9f96ade4b41d5433f4eda31e1738ec2b36f6e7d1420d94a6af99801a88f7f7ff";
const std::string TXID_B = "8ac60eb9575db5b2d987e29f301b5b819ea83e5c2779d282d189cc04b8e151ef";
const Bytes KEY1 = from_hex("bbc27228ddcb9209d7fd6f36b02f7dfa6252af40bb2f1cbc7a557da8027ff866");
const Bytes KEY2 = from_hex("619c335025c7f4012e556c2a58b2506e30b8511b53ade95ea316fd8c3286feb9");

// Builds the 25-byte script: 3 opcode and length bytes, the 20-byte key hash, 2 closing opcodes.
// BIP143 uses the same bytes as the script code of a P2WPKH input, so the witness tests call this
// too.
Bytes p2pkh_script(ByteView pub) {
  Bytes s{0x76, 0xa9, 0x14};
  Bytes h = hash160(pub);
  s.insert(s.end(), h.begin(), h.end());
  s.insert(s.end(), {0x88, 0xac});
  return s;
}

// Having fewer outputs than inputs matters: input 1 has no output at its index, which the
// SIGHASH_SINGLE case depends on.
Transaction two_input_tx() {
  Transaction tx;
  tx.add_input(TxInput(TXID_A, 0));
  tx.add_input(TxInput(TXID_B, 1));
  tx.add_output(TxOutput(5 * COIN, p2pkh_script(privkey_to_pubkey(KEY1))));
  return tx;
}
}  // namespace

TEST(Varint, Table) {
  struct Case {
    uint64_t n;
    const char* hex;
  };
  // The values sit on both sides of each width change. 252 is the last to fit one byte; 253 is
  // 0x00fd, so it becomes the marker fd followed by fd 00 in little-endian order.
  for (const auto& c : std::vector<Case>{{0, "00"},
                                         {252, "fc"},
                                         {253, "fdfd00"},
                                         {65535, "fdffff"},
                                         {65536, "fe00000100"},
                                         {4294967295, "feffffffff"},
                                         {4294967296, "ff0000000001000000"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(to_hex(varint(c.n)), c.hex);
  }
}

TEST(Serialization, InputsOutputsAndForms) {
  TxInput in(TXID_A, 3);
  Bytes wire = in.serialize();
  // 32 bytes of id, 4 of output index, 1 for the empty script's length and 4 of sequence make 41;
  // the script length therefore sits at offset 36.
  EXPECT_EQ(wire.size(), 41u);
  EXPECT_EQ(wire[36], 0x00);
  EXPECT_EQ(to_hex(Bytes(wire.end() - 4, wire.end())), "ffffffff");
  EXPECT_EQ(to_hex(Bytes(wire.begin(), wire.begin() + 4)), "fff7f788");  // reversed id

  // Eight bytes of value, then a zero script length. One coin is 100,000,000 = 0x05f5e100, written
  // as 00 e1 f5 05 and four zero bytes.
  EXPECT_EQ(to_hex(TxOutput(0, {}).serialize()), "000000000000000000");
  EXPECT_EQ(to_hex(TxOutput(COIN, {}).serialize()), "00e1f5050000000000");

  Transaction tx = two_input_tx();
  Bytes plain = tx.serialize();
  // Offset 4 follows the 4-byte version and holds the input count, here 2.
  EXPECT_NE(plain[4], 0x00);  // no marker without witness data
  EXPECT_EQ(tx.txid(), test::txid_of(tx.hex()));
  Bytes forced = tx.serialize(true);
  EXPECT_EQ(forced.size(), plain.size() + 2 + 2);  // marker, flag, one 00 per input
  EXPECT_EQ(forced[4], 0x00);
  EXPECT_EQ(forced[5], 0x01);
  EXPECT_EQ(tx.wtxid(), tx.txid());  // BIP141: without witness data the two are one hash

  Transaction bad;
  // A malformed id is accepted when the input is built and rejected only when the transaction is
  // serialized or hashed.
  bad.add_input(TxInput("zz", 0));
  EXPECT_THROW(bad.serialize(), InvalidValue);
  EXPECT_THROW(bad.txid(), InvalidValue);
  EXPECT_THROW(TxOutput::to_address(1, "nope"), InvalidValue);
}

TEST(Bip143, NativeP2wpkhExample) {
  auto v = test::load_json("bip143_native_p2wpkh.json");
  Transaction tx = parse_transaction_hex(v["unsigned_tx"].get<std::string>());
  EXPECT_EQ(to_hex(tx._hash_prevouts()), v["hashPrevouts"]);
  EXPECT_EQ(to_hex(tx._hash_sequence()), v["hashSequence"]);
  EXPECT_EQ(to_hex(tx._hash_outputs()), v["hashOutputs"]);

  const auto& in0 = v["inputs"][0];
  const auto& in1 = v["inputs"][1];
  // The vector prints the script code with its length prefix.
  Bytes code = from_hex(v["script_code"].get<std::string>());
  // The preimage writes the length itself, so leaving the prefix in would count it twice.
  code.erase(code.begin());
  int64_t amount1 = in1["amount_sats"];
  EXPECT_EQ(to_hex(tx._bip143_preimage(1, code, amount1)), v["preimage"]);
  EXPECT_EQ(to_hex(tx._sighash_bip143(1, code, amount1)), v["sighash"]);
  EXPECT_EQ(to_hex(tx._sighash_legacy(0, from_hex(in0["script_pubkey"].get<std::string>()))), in0["legacy_sighash"]);

  // Input 0 is pay-to-public-key: its script holds the signature alone.
  std::string txid_before = tx.txid();
  Bytes key0 = from_hex(in0["private_key"].get<std::string>());
  Bytes sig0 = sign_transaction(tx._sighash_legacy(0, from_hex(in0["script_pubkey"].get<std::string>())), key0);
  // varint can serve as the push opcode here: for 1 to 75 bytes both are the same single byte, and
  // an ECDSA signature with its hash type stays below that.
  tx.inputs[0].script = concat(varint(sig0.size()), sig0);
  tx.sign_input_p2wpkh(1, from_hex(in1["private_key"].get<std::string>()),
                       from_hex(in1["public_key"].get<std::string>()), amount1);
  // Comparing exact bytes works only while signing is deterministic; a random nonce would give a
  // valid but different signature.
  EXPECT_EQ(to_hex(tx.witnesses[1][0]), v["signature"]);
  EXPECT_EQ(tx.hex(), v["signed_tx"]);
  EXPECT_EQ(tx.txid(), v["txid"]);
  EXPECT_EQ(tx.wtxid(), v["wtxid"]);
  EXPECT_NE(tx.txid(), txid_before);  // the legacy input script changed it
  EXPECT_TRUE(verify_signature(tx.witnesses[1][0], tx._sighash_bip143(1, code, amount1),
                               from_hex(in1["public_key"].get<std::string>())));
}

TEST(LegacySighash, ConfirmedByRealSignatures) {
  for (const auto& c : test::load_json("sighash_legacy_p2pkh_confirmed.json", "cases")) {
    SCOPED_TRACE(c["tx_description"].get<std::string>() + " input " + std::to_string(c["input_index"].get<int>()));
    Transaction tx = parse_transaction_hex(c["raw_tx"].get<std::string>());
    Bytes h = tx._sighash_legacy(c["input_index"], from_hex(c["prev_script_pubkey"].get<std::string>()));
    EXPECT_EQ(to_hex(h), c["sighash"]);
  }
}

// Every hash type against Bitcoin Core's legacy vectors and BIP143's examples.
TEST(Sighash, EveryHashTypeMatchesTheVectors) {
  // Each legacy case is an array: transaction, script, input index, hash type, expected hash.
  for (const auto& c : test::load_json("sighash_types.json", "legacy")) {
    SCOPED_TRACE(c[0].get<std::string>().substr(0, 16));
    Transaction tx = parse_transaction_hex(c[0].get<std::string>());
    Bytes code = from_hex(c[1].get<std::string>());
    // The legacy hash leaves this opcode out of the script, and here the caller strips it before
    // hashing.
    std::erase(code, 0xab);  // OP_CODESEPARATOR
    // The vectors store the hash type as a signed number, and all 32 bits enter the hash. The cast
    // keeps them: -1 becomes 0xffffffff.
    Bytes h = tx._sighash_legacy(c[2].get<size_t>(), code, static_cast<uint32_t>(c[3].get<int32_t>()));
    // Bitcoin Core prints these hashes in reversed byte order, unlike the other vectors used here.
    std::reverse(h.begin(), h.end());
    EXPECT_EQ(to_hex(h), c[4]);
  }
  for (const auto& c : test::load_json("sighash_types.json", "bip143")) {
    SCOPED_TRACE(std::to_string(c["hash_type"].get<int>()) + " " + c["sighash"].get<std::string>());
    Transaction tx = parse_transaction_hex(c["tx"].get<std::string>());
    EXPECT_EQ(to_hex(tx._sighash_bip143(c["input_index"], from_hex(c["script_code"].get<std::string>()), c["amount"],
                                        c["hash_type"])),
              c["sighash"]);
  }
  // Legacy SINGLE without an output at the input's index signs the number 1.
  Transaction tx = two_input_tx();
  // The number 1 as 32 little-endian bytes: 01, then 31 zeros. Input 0 does have an output at its
  // index, so its hash must differ.
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_EQ(tx._sighash_legacy(1, p2pkh_script(privkey_to_pubkey(KEY1)), SIGHASH_SINGLE), one);
  EXPECT_EQ(tx._sighash_legacy(1, p2pkh_script(privkey_to_pubkey(KEY1)), SIGHASH_SINGLE | SIGHASH_ANYONECANPAY), one);
  EXPECT_NE(tx._sighash_legacy(0, p2pkh_script(privkey_to_pubkey(KEY1)), SIGHASH_SINGLE), one);
}

TEST(Sighash, PreimageLengthsAndAmount) {
  Transaction tx;
  tx.add_input(TxInput(TXID_A, 0));
  tx.add_output(TxOutput(COIN, Bytes(25, 0x76)));
  Bytes code = p2pkh_script(privkey_to_pubkey(KEY1));
  Bytes seg = tx._bip143_preimage(0, code, COIN);
  Bytes pq = tx._bip143_preimage(0, {}, COIN);
  // 4 version + 32 + 32 hashes + 36 outpoint + 26 script code with length + 8 amount + 4 sequence
  // + 32 outputs hash + 4 locktime + 4 hash type = 182. An empty script code keeps only its length
  // byte, giving 157.
  EXPECT_EQ(seg.size(), 182u);
  EXPECT_EQ(pq.size(), 157u);
  EXPECT_EQ(to_hex(Bytes(seg.end() - 4, seg.end())), "01000000");
  EXPECT_EQ(to_hex(Bytes(pq.end() - 4, pq.end())), "01000000");
  // The amount is part of the BIP143 hash, so a wrong value for the spent coin yields a signature
  // that does not verify.
  EXPECT_NE(tx._sighash_bip143(0, code, COIN), tx._sighash_bip143(0, code, COIN + 1));
  EXPECT_THROW(tx._sighash_bip143(1, code, COIN), InvalidValue);
  EXPECT_THROW(tx._sighash_legacy(5, code), InvalidValue);
}

TEST(Signing, WitnessLeavesTxidLegacyChangesIt) {
  Bytes pub1 = privkey_to_pubkey(KEY1), pub2 = privkey_to_pubkey(KEY2);
  Transaction tx = two_input_tx();
  std::string id = tx.txid();
  tx.sign_input_p2wpkh(1, KEY2, pub2, 7 * COIN);
  EXPECT_EQ(tx.txid(), id);
  EXPECT_TRUE(tx.inputs[1].script.empty());
  ASSERT_EQ(tx.witnesses[1].size(), 2u);
  EXPECT_TRUE(verify_signature(tx.witnesses[1][0], tx._sighash_bip143(1, p2pkh_script(pub2), 7 * COIN), pub2));

  // Signing input 0 now does not spoil the witness signature on input 1, because BIP143 covers no
  // input scripts.
  tx.sign_input_p2pkh(0, KEY1, pub1, p2pkh_script(pub1));
  EXPECT_NE(tx.txid(), id);
  EXPECT_TRUE(tx.witnesses[0].empty());
  // Legacy input beside a witness input: its stack is written as a single 00.
  Bytes wire = tx.serialize();
  EXPECT_EQ(wire[4], 0x00);
  Transaction back = parse_transaction_hex(tx.hex());
  EXPECT_TRUE(back.witnesses[0].empty());
  EXPECT_EQ(back.witnesses[1], tx.witnesses[1]);
  // The input script is push(sig) push(pubkey), and the signature verifies.
  const Bytes& s = tx.inputs[0].script;
  // The first byte is the signature's push length, so a value of 71 selects bytes 1 to 71. The
  // last 33 bytes are the compressed key.
  Bytes sig(s.begin() + 1, s.begin() + 1 + s[0]);
  EXPECT_EQ(Bytes(s.end() - 33, s.end()), pub1);
  EXPECT_TRUE(verify_signature(sig, tx._sighash_legacy(0, p2pkh_script(pub1)), pub1));
}

// The legacy hash blanks the scripts of the other inputs, so a signature already placed on one
// input does not alter the hash of the next.
TEST(Signing, LegacyOrderDoesNotMatter) {
  Bytes pub1 = privkey_to_pubkey(KEY1), pub2 = privkey_to_pubkey(KEY2);
  Transaction a = two_input_tx(), b = two_input_tx();
  a.sign_input_p2pkh(0, KEY1, pub1, p2pkh_script(pub1));
  a.sign_input_p2pkh(1, KEY2, pub2, p2pkh_script(pub2));
  b.sign_input_p2pkh(1, KEY2, pub2, p2pkh_script(pub2));
  b.sign_input_p2pkh(0, KEY1, pub1, p2pkh_script(pub1));
  EXPECT_EQ(a.inputs[0].script, b.inputs[0].script);
  EXPECT_EQ(a.inputs[1].script, b.inputs[1].script);
  EXPECT_EQ(a.hex(), b.hex());
}

TEST(Signing, PqKeyMustMatchTheSpentProgram) {
  Transaction tx = two_input_tx();
  Bytes pq_pub(MLDSA44_PUBKEY_SIZE, 3);
  Bytes other = hash160(Bytes(MLDSA44_PUBKEY_SIZE, 4));
  UTXO u;
  // Witness version 2 with a 20-byte program, here the hash of a different key from the one passed
  // in.
  u.script = concat(Bytes{0x52, 0x14}, other);
  tx.inputs[1].utxo = u;
  try {
    tx.sign_input_pq(1, Bytes(MLDSA44_PRIVKEY_SIZE, 0), pq_pub, COIN);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    // The number in the message is the zero-based index given to the call.
    EXPECT_EQ(std::string(e.what()), "PQ pubkey не соответствует адресу входа #1: HASH160(pubkey)=" +
                                         to_hex(hash160(pq_pub)) + " но программа выхода=" + to_hex(other) + ".");
  }
  // A refused signing must leave the input as it was, with neither script nor witness.
  EXPECT_TRUE(tx.inputs[1].script.empty());
  EXPECT_TRUE(tx.witnesses[1].empty());
  // Without the spent output there is no program to compare the key with, so signing is refused as
  // well.
  tx.inputs[0].utxo.reset();
  EXPECT_THROW(tx.sign_input_pq(0, Bytes(MLDSA44_PRIVKEY_SIZE, 0), pq_pub, COIN), InvalidValue);
}

#ifdef ZUT_PQ_MODULE
TEST(Signing, PqInputVerifies) {
  // The candidate list is state outside the transaction, shared by later calls, so it is cleared
  // again at the end.
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  auto [priv, pub] = generate_pq_keypair();
  Transaction tx = two_input_tx();
  UTXO u;
  u.script = concat(Bytes{0x52, 0x14}, hash160(pub));
  tx.inputs[0].utxo = u;
  std::string id = tx.txid();
  tx.sign_input_pq(0, priv, pub, 3 * COIN);
  EXPECT_EQ(tx.txid(), id);
  ASSERT_EQ(tx.witnesses[0].size(), 2u);
  EXPECT_EQ(tx.witnesses[0][0].size(), MLDSA44_SIG_SIZE);
  // Post-quantum inputs sign with an empty script code, the 157-byte preimage form above.
  EXPECT_TRUE(verify_pq(tx._sighash_bip143(0, {}, 3 * COIN), tx.witnesses[0][0], pub));
  // Stack on the wire: 02, FD 74 09 + signature, FD 20 05 + key.
  std::string hex = tx.hex();
  // Lengths are little-endian varints: 2420 = 0x0974 gives fd 74 09, and 1312 = 0x0520 gives fd 20
  // 05.
  EXPECT_NE(hex.find("02fd7409" + to_hex(tx.witnesses[0][0]) + "fd2005" + to_hex(pub)), std::string::npos);
  _set_oqs_candidates(std::nullopt);
}
#endif
