/*
 * Checks ECDSA signing against stored vectors and malformed input, then runs the ML-DSA-44
 * functions with and without a loadable library. Signing reports bad input by throwing, while
 * verification answers false for it. The library list set by _set_oqs_candidates outlives the call
 * and steers later PQ calls, so each PqLoader test installs its own list before its first PQ call
 * and passes nullopt as its last step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "tests/support/test_data.h"

using namespace zut;

TEST(Ecdsa, Rfc6979Vectors) {
  for (const auto& c : test::load_json("ecdsa_secp256k1_rfc6979.json", "cases")) {
    SCOPED_TRACE(c["digest"].get<std::string>());
    Bytes key = from_hex(c["private_key"].get<std::string>());
    Bytes digest = from_hex(c["digest"].get<std::string>());
    Bytes sig = sign_transaction(digest, key);
    // The vectors hold bare DER; signing appends one byte, 01, which adds two hex digits.
    EXPECT_EQ(to_hex(sig), c["signature_der"].get<std::string>() + "01");
    // DER needs at most 2 + 2 * (2 + 33) = 72 bytes for two 256-bit integers, and the appended
    // byte makes 73.
    EXPECT_LE(sig.size(), 73u);
    EXPECT_TRUE(verify_signature(sig, digest, from_hex(c["public_key"].get<std::string>())));
  }
}

TEST(Ecdsa, VerifyNeverThrows) {
  Bytes key = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
  Bytes pub = privkey_to_pubkey(key);
  Bytes digest(32, 0x5a);
  Bytes sig = sign_transaction(digest, key);
  // RFC 6979 derives the nonce from key and digest, so signing twice must give identical bytes.
  EXPECT_EQ(sig, sign_transaction(digest, key));
  Bytes flipped = digest;
  flipped[0] ^= 1;
  EXPECT_FALSE(verify_signature(sig, flipped, pub));
  Bytes bad_sig = sig;
  // Index 5 lies inside r, after the four DER header bytes, so the encoding still parses and only
  // the curve arithmetic can reject it.
  bad_sig[5] ^= 0x40;
  struct Case {
    Bytes sig, digest, pub;
  };
  // The last two keys have valid compressed and uncompressed lengths but filler contents, so a
  // length check alone would not reject them.
  for (const auto& c : std::vector<Case>{{bad_sig, digest, pub},
                                         {{}, digest, pub},
                                         {{0x01}, digest, pub},
                                         {Bytes(200, 0x30), digest, pub},
                                         {sig, Bytes(31, 0), pub},
                                         {sig, digest, {}},
                                         {sig, digest, Bytes(33, 0xff)},
                                         {sig, digest, Bytes(65, 0x04)}}) {
    EXPECT_FALSE(verify_signature(c.sig, c.digest, c.pub));
  }
}

TEST(Ecdsa, BadKeysAndDigests) {
  Bytes digest(32, 1);
  // A private key must lie between 1 and the curve order minus 1: all zeros is below that range,
  // all 0xff above it, and the other two have the wrong length.
  for (const Bytes& key : {Bytes(32, 0), Bytes(32, 0xff), Bytes(31, 1), Bytes{}})
    EXPECT_THROW(sign_transaction(digest, key), InvalidValue);
  EXPECT_THROW(sign_transaction(Bytes(31, 1), Bytes(32, 1)), InvalidValue);
}

namespace {
const std::string MISSING = "/nonexistent/libzut_nothing.so";
}

TEST(PqLoader, MissingLibrary) {
  std::filesystem::path junk = std::filesystem::temp_directory_path() / "zut_not_a_library.so";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(junk) << "this is not an ELF file";
  // A file that is not a library, one without the API, and one that does not exist.
  _set_oqs_candidates(std::vector<std::string>{junk.string(), "libz.so.1", MISSING});
  EXPECT_FALSE(is_pq_available());
  EXPECT_FALSE(verify_pq(Bytes(32, 0), Bytes(MLDSA44_SIG_SIZE, 0), Bytes(MLDSA44_PUBKEY_SIZE, 0)));
  try {
    generate_pq_keypair();
    ADD_FAILURE();
  } catch (const MissingLibrary& e) {
    std::string text = e.what();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("ML-DSA-44"), std::string::npos);
  }
  EXPECT_THROW(sign_pq(Bytes(32, 0), Bytes(MLDSA44_PRIVKEY_SIZE, 0)), MissingLibrary);
  // The size test comes before any loading.
  try {
    // One byte short of 2560 gives the 2559 in the message; InvalidValue must win although no
    // candidate can load.
    sign_pq(Bytes(32, 0), Bytes(MLDSA44_PRIVKEY_SIZE - 1, 0));
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid PQ private key size: 2559");
  }
  // ECDSA does not care.
  EXPECT_NO_THROW(sign_transaction(Bytes(32, 1), Bytes(32, 1)));
  std::filesystem::remove(junk);
  _set_oqs_candidates(std::nullopt);
}

#ifdef ZUT_PQ_MODULE
TEST(PqLoader, ModuleLoadsAfterAFailure) {
  _set_oqs_candidates(std::vector<std::string>{MISSING});
  EXPECT_FALSE(is_pq_available());
  // A failed load is retried on the next call.
  _set_oqs_candidates(std::vector<std::string>{MISSING, ZUT_PQ_MODULE});
  // Two threads race for the first load.
  bool a = false, b = false;
  // Each thread writes its own flag, and the flags are read only after both joins, so they need no
  // lock.
  std::thread t1([&] { a = is_pq_available(); });
  std::thread t2([&] { b = is_pq_available(); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);

  auto [priv, pub] = generate_pq_keypair();
  ASSERT_EQ(priv.size(), MLDSA44_PRIVKEY_SIZE);
  ASSERT_EQ(pub.size(), MLDSA44_PUBKEY_SIZE);
  Bytes msg(32, 0x42);
  Bytes sig = sign_pq(msg, priv);
  EXPECT_EQ(sig.size(), MLDSA44_SIG_SIZE);
  EXPECT_TRUE(verify_pq(msg, sig, pub));
  Bytes other = msg;
  other[31] ^= 1;
  EXPECT_FALSE(verify_pq(other, sig, pub));
  Bytes longer = sig;
  longer.push_back(0);
  // The longer input contains the whole valid signature, so a verifier that ignored trailing bytes
  // would wrongly accept it.
  for (const Bytes& s : {Bytes{}, Bytes(sig.begin(), sig.end() - 1), longer}) EXPECT_FALSE(verify_pq(msg, s, pub));
  EXPECT_FALSE(verify_pq(msg, sig, Bytes(pub.begin(), pub.end() - 1)));
  EXPECT_FALSE(verify_pq(msg, sig, Bytes(MLDSA44_PUBKEY_SIZE, 0)));
  EXPECT_FALSE(verify_pq(msg, sig, Bytes(MLDSA44_PUBKEY_SIZE, 0xff)));
  // Garbage keys sign or fail cleanly; either way nothing crashes.
  for (uint8_t fill : {0x00, 0xff}) {
    // Only the project's Error type is tolerated here; any other exception escapes and fails the
    // test.
    try {
      sign_pq(Bytes{}, Bytes(MLDSA44_PRIVKEY_SIZE, fill));
    } catch (const Error&) {
    }
  }
  _set_oqs_candidates(std::nullopt);
}
#endif
