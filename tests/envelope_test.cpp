// The wallet encryption envelope: GCM with 16-byte nonces, scrypt parameters, failure modes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "tests/support/test_data.h"

using namespace zut;

namespace {

Bytes hex(const nlohmann::json& v) { return from_hex(v.get<std::string>()); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Envelope, AesGcmVectorsWithLongNonces) {
  auto doc = test::load_json("aes256gcm_iv128.json");
  std::vector<nlohmann::json> cases(doc["cases"].begin(), doc["cases"].end());
  // Both groups of cases join one list, so vectors with other nonce lengths pass through the same
  // checks as the 16-byte ones.
  cases.insert(cases.end(), doc["nist_cavp_other_iv_lengths"].begin(), doc["nist_cavp_other_iv_lengths"].end());
  for (const auto& c : cases) {
    if (!c["aad"].get<std::string>().empty()) continue;  // the envelope authenticates no extra data
    SCOPED_TRACE(c.dump().substr(0, 120));
    auto [ct, tag] = _aes256gcm_encrypt(hex(c["key"]), hex(c["iv"]), hex(c["msg"]));
    EXPECT_EQ(to_hex(ct), c["ct"]);
    EXPECT_EQ(to_hex(tag), c["tag"]);
    // Decryption takes the computed ciphertext and tag, which the two lines above have already
    // compared with the vector.
    EXPECT_EQ(_aes256gcm_decrypt(hex(c["key"]), hex(c["iv"]), ct, tag), hex(c["msg"]));
  }
}

TEST(Envelope, ScryptVectors) {
  for (const auto& v : test::load_json("scrypt_rfc7914.json", "scrypt")) {
    if (v["N"].get<uint64_t>() > 16384) continue;  // the 1 GiB vector
    SCOPED_TRACE(v["password"].get<std::string>());
    ScryptParams sp{v["N"], v["r"], v["p"]};
    std::string salt = v["salt"];
    EXPECT_EQ(to_hex(_envelope_scrypt(v["password"].get<std::string>(), text(salt), sp, 64)), v["dk"]);
  }
}

TEST(Envelope, RoundTripIsFreshEachTime) {
  Bytes data = text("wallet body");
  Bytes a = encrypt_data(data, "password", 2);
  Bytes b = encrypt_data(data, "password", 2);
  // The envelope adds 64 bytes: the 48 compared on the next line and the 16-byte GCM tag. The
  // 11-byte body here becomes 75 bytes.
  EXPECT_EQ(a.size(), data.size() + 64);
  // GCM must not use a nonce twice under one key, so equal data and password must still give
  // different leading bytes.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 48), Bytes(b.begin(), b.begin() + 48));  // salt and nonce
  EXPECT_EQ(decrypt_data(a, "password"), data);
  EXPECT_EQ(decrypt_data(b, "password"), data);

  Bytes empty = encrypt_data({}, "", 1);  // an empty password is the dialogs' business, not ours
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_TRUE(decrypt_data(empty, "", 1).empty());
}

TEST(Envelope, VersionSelectsScryptParameters) {
  Bytes data = text("versioned");
  Bytes v1 = encrypt_data(data, "pw", 1);
  EXPECT_EQ(decrypt_data(v1, "pw", 1), data);
  // The caller has to pass the matching version: other scrypt parameters derive another key, which
  // ends in an exception and not in garbage data.
  EXPECT_THROW(decrypt_data(v1, "pw", 2), InvalidValue);
  Bytes v2 = encrypt_data(data, "pw", 2);
  // Decryption takes 0, 3 and 255 as version 2, while encryption below refuses 3.
  for (int version : {0, 2, 3, 255}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(decrypt_data(v2, "pw", version), data);
  }
  EXPECT_THROW(encrypt_data(data, "pw", 3), InvalidValue);
}

TEST(Envelope, EveryAlteredByteFails) {
  Bytes data = text("12345678");
  Bytes env = encrypt_data(data, "pw", 1);
  // Eight data bytes plus 64 make 72 rounds, so every field is hit, the salt included.
  for (size_t i = 0; i < env.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = env;
    bad[i] ^= 0x01;
    EXPECT_THROW(decrypt_data(bad, "pw", 1), InvalidValue);
  }
  // 63 is one byte below the smallest envelope; 64 is valid, as the empty body above shows.
  for (size_t len : {0u, 1u, 63u})
    EXPECT_THROW(decrypt_data(Bytes(env.begin(), env.begin() + len), "pw", 1), InvalidValue);
  // The 71 bytes left pass a minimum-length check, so this cut must fail on authentication.
  EXPECT_THROW(decrypt_data(Bytes(env.begin(), env.end() - 1), "pw", 1), InvalidValue);
}

TEST(Envelope, PasswordsAreExactUtf8Bytes) {
  const std::string pw = "p\xc3\xa4ssw\xc3\xb6rd ";  // "pässwörd " as UTF-8
  Bytes env = encrypt_data(text("x"), pw, 1);
  EXPECT_EQ(decrypt_data(env, pw, 1), text("x"));
  EXPECT_THROW(decrypt_data(env, "p\xc3\xa4ssw\xc3\xb6rd", 1), InvalidValue);  // nothing is trimmed
  EXPECT_THROW(decrypt_data(env, "p\xe4ssw\xf6rd ", 1), InvalidValue);         // Latin-1 is not the same
}
