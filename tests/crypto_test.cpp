/*
 * Pins the hashing, Base58, key, address, WIF and hex functions to fixed vectors. Many checks lead
 * back to one key: private key 1, whose public key is the secp256k1 generator point, and that
 * point's HASH160, so a wrong hash, prefix or checksum shows as a mismatch against a known string.
 * Addresses are turned into scripts and scripts back into addresses, and malformed addresses, keys
 * and encodings must throw InvalidValue, in two tests with an exact message. The tests share only
 * constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/network.h"
#include "tests/support/test_data.h"

using namespace zut;

namespace {
const Bytes G_PUB = from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const std::string H = "751e76e8199196d454941c45d1b3a323f1433bd6";
const Bytes ONE = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
// Order of the secp256k1 group. Valid private keys run from 1 to N - 1, so ONE is the lowest valid
// key and N the first value past the top.
const Bytes N = from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
}  // namespace

TEST(Hashes, KnownDigests) {
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(to_hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(dsha256(abc)), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
  EXPECT_EQ(to_hex(hash160(G_PUB)), H);
  // Independent reference: Python hashlib.scrypt with the same parameters.
  EXPECT_EQ(to_hex(scrypt_hash(abc)), "e652c1c3b7a8cd99d2edc49d4509f545c80e4395765e7225c4dde5d80dd76519");
}

TEST(Base58, Vectors) {
  auto data = test::load_json("base58.json");
  for (const char* group : {"cases", "extended_cases"}) {
    for (const auto& c : data[group]) {
      SCOPED_TRACE(c["base58"].get<std::string>());
      Bytes raw = from_hex(c["hex"].get<std::string>());
      EXPECT_EQ(base58_encode(raw), c["base58"]);
      EXPECT_EQ(base58_decode(c["base58"].get<std::string>()), raw);
    }
  }
}

TEST(Base58, LeadingZerosAndBadInput) {
  // Each leading zero byte becomes one '1', which the plain base conversion would lose. Here two
  // zeros give "11" and the value 1 gives the digit '2'.
  EXPECT_EQ(base58_encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58_decode("112"), (Bytes{0, 0, 1}));
  EXPECT_EQ(base58_encode(Bytes{0, 0}), "11");
  // The first four are left out of the Base58 alphabet as look-alikes; the last two show that
  // white space is an error, not skipped.
  for (const char* bad : {"0", "O", "I", "l", "abc def", "R\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base58_decode(bad), InvalidValue);
  }
  // 10 kB of text decodes (slowly but surely) without trouble.
  EXPECT_THROW(base58check_decode(std::string(10000, 'z') + "0"), InvalidValue);
  EXPECT_NO_THROW(base58_decode(std::string(10000, 'z')));
}

TEST(Base58Check, ChecksumFailures) {
  const std::string addr = "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh";
  auto [ver, data] = base58check_decode(addr);
  EXPECT_EQ(ver, 60);
  EXPECT_EQ(to_hex(data), H);
  std::string tampered = addr;
  // Both replacements are in the Base58 alphabet and one always differs from the original, so the
  // text still decodes and only the checksum can fail.
  tampered[10] = tampered[10] == 'a' ? 'b' : 'a';
  // The short inputs hold no complete payload: "1111" is four zero bytes, just the length of a
  // checksum, and "2g" is 1 * 58 + 39 = 97, a single byte. They must give the same message as a
  // wrong checksum.
  for (const std::string& bad : {tampered, std::string("1111"), std::string(""), std::string("2g")}) {
    SCOPED_TRACE(bad);
    try {
      base58check_decode(bad);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "Invalid Base58Check checksum");
    }
  }
}

TEST(Keys, PublicKeysAndRange) {
  EXPECT_EQ(privkey_to_pubkey(ONE), G_PUB);
  Bytes full = privkey_to_pubkey(ONE, false);
  ASSERT_EQ(full.size(), 65u);
  EXPECT_EQ(full[0], 0x04);
  Bytes n_minus_1 = N;
  // N ends in 0x41, so changing the last byte to 0x40 gives N - 1, the highest valid key, without
  // a borrow.
  n_minus_1.back() = 0x40;
  EXPECT_EQ(privkey_to_pubkey(n_minus_1).size(), 33u);
  // Zero, N itself and a value above N fail on range; 31 bytes and no bytes fail on length.
  for (const Bytes& bad : {Bytes(32, 0), N, Bytes(32, 0xff), Bytes(31, 1), Bytes{}}) {
    SCOPED_TRACE(to_hex(bad));
    EXPECT_THROW(privkey_to_pubkey(bad), InvalidValue);
  }
  Bytes k = generate_private_key();
  EXPECT_EQ(k.size(), 32u);
  EXPECT_NE(k, generate_private_key());
  EXPECT_NO_THROW(privkey_to_pubkey(k));
}

TEST(Addresses, ThreeKindsOfTheGeneratorKey) {
  // Expected values from an independent Python implementation of the encodings.
  EXPECT_EQ(pubkey_to_p2pkh_address(G_PUB), "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh");
  EXPECT_EQ(pubkey_to_p2wpkh_address(G_PUB), "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj");
  EXPECT_EQ(pubkey_to_p2wpkh_address(G_PUB, ZUT_TESTNET), "tzut1qw508d6qejxtdg4y5r3zarvary0c5xw7kpjv8rc");
  // The p2pq program is HASH160 of the key, whatever the key's length.
  EXPECT_EQ(pubkey_to_pq_address(G_PUB), "zut1zw508d6qejxtdg4y5r3zarvary0c5xw7k4fc50x");
  Bytes pq_pub(1312, 7);
  std::string pq = pubkey_to_pq_address(pq_pub);
  // 3 for "zut", 1 separator, 1 version character, 32 for the 20-byte hash in 5-bit groups and 6
  // for the checksum make 43. The 1312-byte key adds nothing to the length because only its hash
  // is encoded.
  EXPECT_EQ(pq.size(), 43u);
  EXPECT_EQ(pq.rfind("zut1z", 0), 0u);
  EXPECT_EQ(address_to_script(pq), concat(Bytes{0x52, 0x14}, hash160(pq_pub)));
}

TEST(Addresses, PqHrpFallsBack) {
  NetworkParams no_pq = ZUT_TESTNET;
  no_pq.pq_hrp.reset();
  EXPECT_EQ(pubkey_to_pq_address(G_PUB, no_pq).rfind("tzut1z", 0), 0u);
  // With the segwit prefix gone too, the result is the same "zut" address as with the default
  // network, even though the parameters started as testnet.
  no_pq.segwit_hrp.reset();
  EXPECT_EQ(pubkey_to_pq_address(G_PUB, no_pq), "zut1zw508d6qejxtdg4y5r3zarvary0c5xw7k4fc50x");
}

TEST(Addresses, AddressToScript) {
  struct Case {
    std::string address, script, kind;
  };
  // The version character sets the first opcode: 'q' is 0 and gives 00, 'z' is 2 and gives 52, 's'
  // is 16 and gives 60. The next byte is the program length. Scripts that are neither p2wpkh nor
  // p2pq, such as a914...87, are reported as "p2pkh", so that kind is also the fallback.
  const std::vector<Case> cases = {
      {"RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh", "76a914" + H + "88ac", "p2pkh"},
      {"zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj", "0014" + H, "p2wpkh"},
      {"ZUT1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KKQ0WSJ", "0014" + H, "p2wpkh"},
      {"zut1zw508d6qejxtdg4y5r3zarvary0c5xw7k4fc50x", "5214" + H, "p2pq"},
      {"rGurgQFkz5PevCCZCxkCz9cxuesdivy2QK", "a914" + H + "87", "p2pkh"},
      {"zut1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sqa3rda",
       "5120000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "p2pkh"},
      {"zut1sqypquyssjf", "60020102", "p2pkh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Bytes script = address_to_script(c.address);
    EXPECT_EQ(to_hex(script), c.script);
    EXPECT_EQ(kind_name(script_kind(script)), c.kind);
  }
}

TEST(Addresses, UnknownFormats) {
  std::string flipped = "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLi";
  const std::vector<std::string> bad = {
      flipped,
      "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsk",   // checksum off by one character
      "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kKQ0WSJ",   // mixed case
      "tzut1qw508d6qejxtdg4y5r3zarvary0c5xw7kpjv8rc",  // foreign hrp, valid checksum
      " zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj",  // white space is not trimmed
      "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh\n",
      base58check_encode(60, Bytes(19, 1)),  // right version, wrong length
      base58check_encode(60, Bytes(21, 1)),
      base58check_encode(61, Bytes(20, 1)),  // unknown version
      "",
      "zut1",
      std::string(10000, 'q'),
      "zut1\xff\xfe",
  };
  for (const auto& a : bad) {
    // One entry is 10000 characters long, so the trace shows only its start.
    SCOPED_TRACE(a.substr(0, 60));
    try {
      address_to_script(a);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      // The message must repeat the input unchanged, including the line feed and the bytes that
      // are not valid UTF-8.
      EXPECT_EQ(std::string(e.what()), "Unknown address format: " + a);
    }
  }
}

TEST(Addresses, ScriptToAddressAndKind) {
  EXPECT_EQ(script_to_address(from_hex("76a914" + H + "88ac")), "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh");
  EXPECT_EQ(script_to_address(from_hex("0014" + H)), "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj");
  // The adjacent literals "0014" and "00" join into one entry, 001400, which announces 20 bytes
  // but carries one.
  for (const char* other : {"5214", "a914", "76a914",
                            "0014"
                            "00",
                            "", "51"}) {
    std::string hex = other;
    // These two get a full hash, yet still have no address: 5214 plus the hash is a complete p2pq
    // script that address_to_script can produce, so the conversion does not go both ways for it,
    // while a914 plus the hash lacks the closing 87.
    if (hex == "5214" || hex == "a914") hex += H;
    SCOPED_TRACE(hex);
    EXPECT_FALSE(script_to_address(from_hex(hex)).has_value());
  }
  struct Kind {
    const char* hex;
    const char* kind;
  };
  // Unlike script_to_address, script_kind needs no complete script: the bare prefixes 0014 and
  // 5214 already decide the kind. Anything else here, even an empty script or 0020, falls back to
  // "p2pkh".
  for (const auto& k : std::vector<Kind>{{"0014", "p2wpkh"},
                                         {"5214", "p2pq"},
                                         {"76a914", "p2pkh"},
                                         {"", "p2pkh"},
                                         {"00", "p2pkh"},
                                         {"5120", "p2pkh"},
                                         {"0020", "p2pkh"}}) {
    SCOPED_TRACE(k.hex);
    EXPECT_EQ(kind_name(script_kind(from_hex(k.hex))), k.kind);
  }
}

TEST(Wif, RoundTrip) {
  EXPECT_EQ(privkey_to_wif(ONE), "Up1YVLk7uuErCHVQyFCtfinZngmdwfyfc47WCQ8oJxgowjVzNeqs");
  EXPECT_EQ(privkey_to_wif(ONE, false), "7JSxAbP1Cz9aMEFbRygrKHibASn1DPRcwAKEsAKXtCFun5JD7xK");
  // The flag in the pair tells whether the public key is to be compressed. It must survive the
  // round trip, since the two forms of the public key hash to different addresses.
  EXPECT_EQ(wif_to_privkey(privkey_to_wif(ONE)), std::make_pair(ONE, true));
  EXPECT_EQ(wif_to_privkey(privkey_to_wif(ONE, false)), std::make_pair(ONE, false));
  EXPECT_THROW(wif_to_privkey("Up1YVLk7uuErCHVQyFCtfinZngmdwfyfc47WCQ8oJxgowjVzNeqt"), InvalidValue);
}

// The scripthash is the SHA-256 of the script with its bytes in reverse order, the form Electrum
// servers use to look up a script's history.
TEST(Scripthash, ReversedSha256) {
  EXPECT_EQ(script_to_scripthash(from_hex("76a914" + H + "88ac")),
            "8bd2c4f79944cd6a3cb1730cf92c513ae259eb271d81918457f3753eebe14a3f");
}

TEST(Hex, BadInput) {
  EXPECT_EQ(from_hex("0aFf"), (Bytes{0x0a, 0xff}));
  // An odd number of digits is refused rather than padded, and upper and lower case may be mixed.
  EXPECT_THROW(from_hex("abc"), InvalidValue);
  EXPECT_THROW(from_hex("zz"), InvalidValue);
  EXPECT_TRUE(is_hex(std::string(64, 'a'), 64));
  EXPECT_FALSE(is_hex(std::string(63, 'a') + "g", 64));
}
