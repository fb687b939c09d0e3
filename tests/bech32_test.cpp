/*
 * Checks the Bech32 and Bech32m address codec against the published BIP173 and BIP350 vectors,
 * then against hand-made edge cases. The vector tests load JSON lists and run them through the
 * checksum primitives, bech32_decode, or the full address_to_script path, which is stricter than
 * the decoder. The remaining tests build their own strings to pin down length limits, the checksum
 * variant per witness version, and bit regrouping with its padding rules.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.h"
#include "tests/support/test_data.h"

using namespace zut;

namespace {

// Some vectors hold bytes that are awkward or impossible in JSON text, such as a lone byte above
// 0x7f; those come hex-encoded and are turned back into raw bytes here.
std::string raw_string(const nlohmann::json& c) {
  if (c.contains("string_hex")) {
    Bytes b = from_hex(c["string_hex"].get<std::string>());
    return std::string(b.begin(), b.end());
  }
  return c["string"];
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

}  // namespace

// The generic valid strings exercise the checksum steps: their data need not hold a program.
TEST(Bech32, ValidStringChecksums) {
  for (auto [file, constant] : {std::pair{"bip0173.json", BECH32_CONST}, std::pair{"bip0350.json", BECH32M_CONST}}) {
    for (const auto& c : test::load_json(file, "valid_strings")) {
      std::string s = lower(c["string"]);
      SCOPED_TRACE(s);
      // The last '1' is the separator: the prefix may itself contain '1', while the data alphabet
      // has none.
      size_t sep = s.rfind('1');
      std::vector<uint8_t> values = _bech32_hrp_expand(s.substr(0, sep));
      // A character's position in the charset is its 5-bit value. The six checksum symbols are
      // included, which is what makes the polymod come out as the variant's constant.
      for (char ch : s.substr(sep + 1))
        values.push_back(static_cast<uint8_t>(std::string_view(BECH32_CHARSET).find(ch)));
      EXPECT_EQ(_bech32_polymod(values), constant);
    }
  }
}

TEST(Bech32, InvalidStringsRejected) {
  for (const char* file : {"bip0173.json", "bip0350.json"}) {
    for (const auto& c : test::load_json(file, "invalid_strings")) {
      SCOPED_TRACE(c["reason"].get<std::string>());
      EXPECT_FALSE(bech32_decode(raw_string(c)).has_value());
    }
  }
}

TEST(Bech32, ValidAddresses) {
  for (const char* file : {"bip0173.json", "bip0350.json"}) {
    for (const auto& c : test::load_json(file, "valid_addresses")) {
      std::string addr = c["address"];
      SCOPED_TRACE(addr);
      auto dec = bech32_decode(addr);
      // BIP173's Bech32 encodings of versions 1+ use the wrong checksum variant under BIP350.
      if (!c.value("valid_under_bip350", true)) {
        // A vector without the flag counts as valid, so this branch sees just those marked false.
        EXPECT_FALSE(dec.has_value());
        continue;
      }
      // Must be an ASSERT, since the lines below dereference dec.
      ASSERT_TRUE(dec.has_value());
      EXPECT_EQ(dec->hrp, c["hrp"]);
      EXPECT_EQ(dec->witver, c["witness_version"]);
      EXPECT_EQ(to_hex(dec->program), c["witness_program"]);
      // The encoder writes lower case, so upper-case vectors are lowered before comparing.
      EXPECT_EQ(bech32_encode(dec->hrp, dec->witver, dec->program), lower(addr));
      NetworkParams net = ZUT_MAINNET;
      // The vectors carry other networks' prefixes, so a copy of the parameters takes over the
      // decoded one; otherwise address_to_script would refuse them.
      net.segwit_hrp = dec->hrp;
      EXPECT_EQ(to_hex(address_to_script(addr, net)), c["script_pubkey"]);
    }
  }
}

// The decoder limits neither the hrp, nor the version, nor the program length per version:
// those vectors decode here and are left to the caller's hrp test.
TEST(Bech32, InvalidAddresses) {
  const std::vector<std::string> accepted_reasons = {"Invalid human-readable part",
                                                     "Invalid program length for witness version 0 (per BIP141)"};
  for (const char* file : {"bip0173.json", "bip0350.json"}) {
    for (const auto& c : test::load_json(file, "invalid_addresses")) {
      std::string addr = c["address"], reason = c["reason"];
      SCOPED_TRACE(addr + ": " + reason);
      // The same reason has two outcomes: the BIP173 vector pairs a non-zero version with the old
      // Bech32 checksum and fails on that, while the BIP350 one has a correct Bech32m checksum and
      // decodes.
      bool accepted = std::find(accepted_reasons.begin(), accepted_reasons.end(), reason) != accepted_reasons.end() ||
                      (reason == "Invalid witness version" && std::string(file) == "bip0350.json");
      EXPECT_EQ(bech32_decode(addr).has_value(), accepted);
      EXPECT_THROW(address_to_script(addr), InvalidValue);
    }
  }
}

TEST(Bech32, DecodeRules) {
  const Bytes h(20, 0xab);
  const std::string good = bech32_encode("zut", 0, h);
  struct Case {
    std::string text;
    bool ok;
  };
  // The cuts rely on "zut1" being four characters, so substr(4) begins at the version symbol. Five
  // characters cannot even hold the six-symbol checksum.
  const std::vector<Case> cases = {
      {good, true},
      {lower(good), true},
      {[&] {
         std::string u = good;
         for (char& ch : u) ch = static_cast<char>(std::toupper(ch));
         return u;
       }(),
       true},
      {"Zut" + good.substr(3), false},                     // mixed case
      {"zut1" + good.substr(4, 5), false},                 // five characters after the separator
      {"1" + good.substr(4), false},                       // separator first
      {good.substr(4), false},                             // no separator at all
      {bech32_encode("zut", 1, Bytes(1, 1)), false},       // 1-byte program
      {bech32_encode("zut", 1, Bytes(2, 1)), true},        // 2 bytes
      {bech32_encode("zut", 1, Bytes(40, 1)), true},       // 40 bytes
      {bech32_encode("zut", 1, Bytes(41, 1)), false},      // 41 bytes
      {bech32_encode("zut", 31, Bytes(20, 1)), true},      // version above 16 is not limited
      {bech32_encode(std::string(100, 'x'), 0, h), true},  // no overall length limit
      {"zut1" + std::string(10000, 'q'), false},
      {good + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(bech32_decode(c.text).has_value(), c.ok);
  }
}

TEST(Bech32, ChecksumVariantFollowsVersion) {
  // Assembles the string by hand so that version and checksum constant can be mismatched. Twenty
  // bytes are 160 bits, exactly 32 five-bit groups, so no padding is involved.
  auto with_variant = [](int ver, uint32_t constant) {
    std::vector<uint8_t> data{static_cast<uint8_t>(ver)};
    auto prog = _convertbits(Bytes(20, 0x11), 8, 5);
    data.insert(data.end(), prog->begin(), prog->end());
    auto check = _bech32_create_checksum("zut", data, constant);
    std::string s = "zut1";
    for (uint8_t v : data) s.push_back(BECH32_CHARSET[v]);
    for (uint8_t v : check) s.push_back(BECH32_CHARSET[v]);
    return s;
  };
  EXPECT_TRUE(bech32_decode(with_variant(0, BECH32_CONST)));
  EXPECT_FALSE(bech32_decode(with_variant(0, BECH32M_CONST)));
  EXPECT_TRUE(bech32_decode(with_variant(2, BECH32M_CONST)));
  EXPECT_FALSE(bech32_decode(with_variant(2, BECH32_CONST)));
}

TEST(Bech32, ConvertBitsPadding) {
  // 0xff splits into 11111 and 111, the latter padded to 11100, giving 31 and 28. Going back, the
  // two spare bits must be zero; 29 is 11101 and leaves 01.
  EXPECT_EQ(_convertbits(Bytes{0xff}, 8, 5, true), (std::vector<uint8_t>{31, 28}));
  EXPECT_EQ(_convertbits(std::vector<uint8_t>{31, 28}, 5, 8, false), (std::vector<uint8_t>{0xff}));
  EXPECT_FALSE(_convertbits(std::vector<uint8_t>{31, 29}, 5, 8, false));     // non-zero padding
  EXPECT_FALSE(_convertbits(std::vector<uint8_t>{31, 28, 0}, 5, 8, false));  // 7 leftover bits
}
