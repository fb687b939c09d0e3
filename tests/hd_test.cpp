/*
 * Checks key derivation and mnemonic phrases against vectors read from JSON files, then against
 * hand-made edge cases. Seeds, keys and chain codes are compared as hex text, and refused paths,
 * keys and entropy sizes must throw InvalidValue. The phrase cases go the whole way from entropy
 * to words to seed to root key, so they depend on the derivation code as well.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "tests/support/phrases.h"
#include "tests/support/test_data.h"

using namespace zut;

TEST(Bip32, OfficialVectors) {
  for (const auto& tv : test::load_json("bip32.json", "valid")) {
    HDKey master = HDKey::from_seed(from_hex(tv["seed"].get<std::string>()));
    for (const auto& step : tv["chain"]) {
      SCOPED_TRACE("vector " + std::to_string(tv["test_vector"].get<int>()) + " " + step["path"].get<std::string>());
      // Each step is derived from the master by its full path, not from the step before, so one
      // wrong step does not spoil the following ones.
      HDKey node = master.derive(step["path"].get<std::string>());
      EXPECT_EQ(to_hex(node.privkey), step["private_key"]);
      EXPECT_EQ(to_hex(node.chaincode), step["chain_code"]);
      EXPECT_EQ(to_hex(node.pubkey), step["public_key"]);
      EXPECT_EQ(node.depth, step["depth"]);
      EXPECT_EQ(to_hex(node.fingerprint), step["parent_fingerprint"]);
      EXPECT_EQ(node.index, step["child_index"]);
    }
  }
}

TEST(Bip32, PathForms) {
  HDKey m = HDKey::from_seed(from_hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(m.derive("m").privkey, m.privkey);
  // The mark adds 2^31 to the number: 0' and 2147483648 are the same index.
  EXPECT_EQ(m.derive("m/0'").privkey, m.derive("m/2147483648").privkey);
  EXPECT_EQ(m.derive("m/0'/1").privkey, m.child(HARDENED).child(1).privkey);
  // The first component is not examined.
  EXPECT_EQ(m.derive("x/0'").privkey, m.derive("m/0'").privkey);
  // 2^32 - 1 is the largest index. One more, 4294967296, is refused below, as is 2147483648',
  // where the mark would bring 2^31 + 2^31 past 32 bits.
  EXPECT_EQ(m.derive("m/4294967295").index, 4294967295u);
  for (const char* bad : {"m/", "m//0", "m/a", "m/1a", "m/-1", "m/ 1", "m/0x1", "m/'", "m/4294967296", "m/2147483648'",
                          "m/99999999999999999999999", "m/0/1/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(m.derive(bad), InvalidValue);
  }
}

TEST(Bip32, MasterKeyOutOfRangeFails) {
  // A seed whose HMAC gives an invalid secret cannot be found; check the constructor's guard.
  EXPECT_THROW(HDKey(Bytes(32, 0), Bytes(32, 1), 0, Bytes(4, 0), 0), InvalidValue);
  // 32 bytes of 0xff lie above the order of the secp256k1 group, so they are no valid secret.
  EXPECT_THROW(HDKey(Bytes(32, 0xff), Bytes(32, 1), 0, Bytes(4, 0), 0), InvalidValue);
}

TEST(Bip39, OfficialVectors) {
  for (const auto& c : test::load_json("bip39_english.json", "cases")) {
    std::string phrase = c["mnemonic"];
    SCOPED_TRACE(phrase);
    EXPECT_EQ(mnemonic_from_entropy(from_hex(c["entropy"].get<std::string>())), phrase);
    EXPECT_TRUE(validate_mnemonic(phrase));
    // The passphrase goes into the seed: with another one the phrase still validates, but the seed
    // differs from the vector's.
    Bytes seed = mnemonic_to_seed(phrase, "TREZOR");
    EXPECT_EQ(to_hex(seed), c["seed"]);
    // Serialized xprv: version(4) depth(1) fingerprint(4) index(4) chaincode(32) 00 key(32).
    auto [ver, data] = base58check_decode(c["bip32_root_xprv"].get<std::string>());
    (void)ver;
    HDKey root = HDKey::from_seed(seed);
    // The decoder returns the first version byte apart, so data holds 3 + 1 + 4 + 4 = 12 bytes
    // before the chain code. Byte 44 is the zero, and the key starts at 45.
    EXPECT_EQ(to_hex(Bytes(data.begin() + 12, data.begin() + 44)), to_hex(root.chaincode));
    EXPECT_EQ(to_hex(Bytes(data.begin() + 45, data.end())), to_hex(root.privkey));
  }
}

TEST(Bip39, GenerateAndValidate) {
  std::string phrase = generate_mnemonic();
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
  EXPECT_TRUE(validate_mnemonic(phrase));
  EXPECT_NE(phrase, generate_mnemonic());
  EXPECT_EQ(std::count_if(phrase.begin(), phrase.end(), [](char ch) { return ch == ' '; }), 11);
  std::string p24 = generate_mnemonic(256);
  EXPECT_EQ(std::count(p24.begin(), p24.end(), ' '), 23);
  EXPECT_THROW(generate_mnemonic(100), InvalidValue);

  const std::string& ok = test::PHRASE;
  // The first phrase has twelve listed words and fails on its checksum alone.
  for (const std::string& bad : {
           std::string(
               "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon"),
           ok.substr(0, ok.rfind(' ')),  // 11 words
           ok + " about",                // 13 words
           "  " + ok,                    // extra white space
           ok + " ",
           std::string("Abandon") + ok.substr(7),  // case matters
           ok.substr(0, ok.rfind(' ')) + " zzzz",  // not in the list
           std::string(""),
           std::string(10000, 'a'),
       }) {
    // Cut to 80 characters, as the last case is 10,000 long.
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_FALSE(validate_mnemonic(bad));
  }
}
