// ML-DSA-44 and SHAKE: known answers (project-generated and Wycheproof),
// malformed input, and the exported C calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pq/keccak.h"
#include "pq/mldsa44.h"
#include "pq/oqs_api.h"
#include "tests/support/test_data.h"

namespace {

using namespace zut::pq;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// Reads two hex digits for each output byte, so "0aff" becomes {0x0a, 0xff} and an empty string
// gives an empty vector.
Bytes unhex(const std::string& s) {
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Absent or null (as some malformed-key groups have) reads as empty.
Bytes field(const json& j, const char* name) {
  // The contains check has to come first: operator[] on a const json object may not be used with a
  // missing key. A JSON null passes contains but fails is_string, which is how it ends up empty.
  return j.contains(name) && j[name].is_string() ? unhex(j[name].get<std::string>()) : Bytes{};
}

// Parses a file on first use and hands the same object to later callers. References into a
// std::map stay valid when other entries are added, so tests can hold the result while another
// file is loaded.
const json& data(const std::string& file) {
  static std::map<std::string, json> cache;
  auto it = cache.find(file);
  if (it == cache.end()) it = cache.emplace(file, zut::test::load_json(file)).first;
  return it->second;
}

// Reference result for the SHAKE tests. EVP_DigestFinalXOF ends the computation, so the full
// output is requested in one call, and our own piecewise output is compared with it.
Bytes openssl_shake(const EVP_MD* md, const Bytes& in, size_t outlen) {
  Bytes out(outlen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Passes four vectors on as pointer and length pairs. An empty vector goes in with length 0,
// whatever its data() returns, so {} as ctx means the empty context.
bool verify_pure(const Bytes& sig, const Bytes& msg, const Bytes& ctx, const Bytes& pk) {
  return verify(sig.data(), sig.size(), msg.data(), msg.size(), ctx.data(), ctx.size(), pk.data(), pk.size());
}

// ---------------------------------------------------------------- SHAKE

TEST(Shake, MatchesOpenSslAcrossBlockBoundaries) {
  struct Variant {
    const char* name;
    size_t rate;
    const EVP_MD* md;
  };
  // The rate is the block size in bytes: 168 for SHAKE128 and 136 for SHAKE256. The sizes below
  // are written in terms of it so that they hit the same edges for both.
  const Variant variants[] = {{"SHAKE128", Shake::RATE128, EVP_shake128()},
                              {"SHAKE256", Shake::RATE256, EVP_shake256()}};
  for (const auto& v : variants) {
    const size_t r = v.rate;
    // Input sizes around one and several blocks; absorbed in uneven pieces.
    for (size_t inlen : {size_t{0}, size_t{1}, r - 1, r, r + 1, 3 * r + 5}) {
      // Pieces of 1 and 7 bytes fill a block bit by bit, while r + 3 makes a single absorb call
      // cross a block edge.
      for (size_t chunk : {size_t{1}, size_t{7}, r + 3}) {
        Bytes in(inlen);
        // 31 is odd, so the byte pattern repeats only after 256 bytes, which is longer than either
        // block. Swapped or repeated bytes within a block therefore change the hash. Adding inlen
        // makes the content differ between sizes as well.
        for (size_t i = 0; i < inlen; ++i) in[i] = static_cast<uint8_t>(i * 31 + inlen);
        // Four whole blocks and 9 bytes of a fifth, which is what the squeeze sequence below adds
        // up to.
        const size_t outlen = 4 * r + 9;
        SCOPED_TRACE(std::string(v.name) + " in=" + std::to_string(inlen) + " chunk=" + std::to_string(chunk));
        const Bytes want = openssl_shake(v.md, in, outlen);

        Shake h(r);
        // For inlen 0 the loop body does not run, so squeezing starts on a state that has absorbed
        // nothing and must still give the hash of empty input.
        for (size_t p = 0; p < inlen; p += chunk) h.absorb(in.data() + p, std::min(chunk, inlen - p));
        // Squeeze in odd pieces, then whole blocks from mid-block,
        // then whole blocks from a block edge.
        Bytes got(outlen);
        size_t pos = 0;
        // 1 + 13 + (r - 14) = r, so these three pieces end exactly at the edge of the first block.
        for (size_t piece : {size_t{1}, size_t{13}, r - 14}) {
          h.squeeze(got.data() + pos, piece);
          pos += piece;
        }
        h.squeeze(got.data() + pos, 5);
        pos += 5;
        h.squeeze_blocks(got.data() + pos, 1);  // starts 5 bytes into a block
        pos += r;
        // The position is 2r + 5 here. Taking r - 5 bytes brings it to 3r, a block edge, which the
        // next squeeze_blocks call needs to cover the aligned case.
        h.squeeze(got.data() + pos, r - 5);
        pos += r - 5;
        h.squeeze_blocks(got.data() + pos, 1);
        pos += r;
        // 4r bytes are done, so this asks for the last 9, a short read from a new block.
        h.squeeze(got.data() + pos, outlen - pos);
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(Shake, OneShotHelpersMatchOpenSsl) {
  const Bytes in(1000, 0xA5);
  // 1 and 64 bytes fit in the first output block of both variants. 500 bytes need three blocks at
  // rate 168 and four at rate 136, so the helpers must also permute between output blocks.
  for (size_t outlen : {size_t{1}, size_t{64}, size_t{500}}) {
    Bytes a(outlen), b(outlen);
    shake128(a.data(), outlen, in.data(), in.size());
    shake256(b.data(), outlen, in.data(), in.size());
    EXPECT_EQ(a, openssl_shake(EVP_shake128(), in, outlen));
    EXPECT_EQ(b, openssl_shake(EVP_shake256(), in, outlen));
  }
}

// ------------------------------------------------------ generated vectors

TEST(MlDsa44Generated, KeysAndDeterministicSignaturesMatch) {
  const json& j = data("mldsa44_generated.json");
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(j["keys"].empty());
  for (const auto& key : j["keys"]) {
    SCOPED_TRACE("key " + std::to_string(key["index"].get<int>()));
    const Bytes seed = field(key, "seed"), want_pk = field(key, "public_key"), want_sk = field(key, "secret_key");
    Bytes pk(PK_BYTES), sk(SK_BYTES);
    keypair_from_seed(pk.data(), sk.data(), seed.data());
    EXPECT_EQ(pk, want_pk);
    EXPECT_EQ(sk, want_sk);
    for (const auto& ds : key["deterministic_signatures"]) {
      SCOPED_TRACE("message " + std::to_string(ds["message_index"].get<int>()));
      const Bytes msg = field(ds, "message"), want = field(ds, "signature");
      // An all-zero rnd selects the deterministic variant of ML-DSA, which is what makes a
      // byte-for-byte comparison with the stored signature possible.
      const uint8_t rnd[RND_BYTES] = {};
      Bytes sig(SIG_BYTES);
      ASSERT_TRUE(sign(sig.data(), msg.data(), msg.size(), nullptr, 0, sk.data(), rnd));
      EXPECT_EQ(sig, want);
      // Uses the stored signature and the stored key, not the ones computed above, so verification
      // is judged on its own even if key generation or signing went wrong.
      EXPECT_TRUE(verify_pure(want, msg, {}, want_pk));
    }
  }
}

TEST(MlDsa44Generated, HedgedSignaturesFromLiboqsVerify) {
  const json& j = data("mldsa44_generated.json");
  ASSERT_FALSE(j["hedged_liboqs_signatures"].empty());
  // Hedged signing mixes in randomness that is not read from the file here, so these signatures
  // can be verified but not reproduced.
  for (const auto& h : j["hedged_liboqs_signatures"]) {
    const Bytes msg = field(h, "message"), pk = field(h, "public_key"), sig = field(h, "signature");
    EXPECT_TRUE(verify_pure(sig, msg, {}, pk));
    Bytes other = msg;
    // The message grows by one zero byte, so it differs in length while its original bytes stay
    // the same.
    other.push_back(0);
    EXPECT_FALSE(verify_pure(sig, other, {}, pk));
  }
}

// -------------------------------------------------------------- Wycheproof

// Signs one Wycheproof case with the key given; shared by both sign files.
void check_sign_case(const json& t, const Bytes& sk, const Bytes& pk) {
  const Bytes want = field(t, "sig");
  Bytes rnd = field(t, "rnd");
  // A case without rnd is a deterministic one, and that means 32 zero bytes.
  if (rnd.empty()) rnd.assign(RND_BYTES, 0);
  // A failing ASSERT leaves only this helper. The calling loop goes on with the next case and
  // still counts this one.
  ASSERT_EQ(rnd.size(), RND_BYTES);
  const bool valid = t["result"] == "valid";
  Bytes sig(SIG_BYTES);
  // A case may carry msg, mu or both. With both, the two signing paths are held to the same
  // expected signature.
  if (t.contains("msg")) {
    const Bytes msg = field(t, "msg"), ctx = field(t, "ctx");
    const bool ok = sign(sig.data(), msg.data(), msg.size(), ctx.data(), ctx.size(), sk.data(), rnd.data());
    ASSERT_EQ(ok, valid);
    // A refused case has no signature to compare, and it ends here without trying the mu path.
    if (!valid) return;
    EXPECT_EQ(sig, want);
    EXPECT_TRUE(verify_pure(sig, msg, ctx, pk));
  }
  if (t.contains("mu")) {
    // mu = H(tr || M'): the same signature must come out of the mu path.
    const Bytes mu = field(t, "mu");
    ASSERT_EQ(mu.size(), MU_BYTES);
    // mu already covers the message and the context, so neither is passed. Nothing is verified on
    // this path because verify_pure needs the message itself; the comparison with the stored
    // signature has to do.
    const bool ok = sign_mu(sig.data(), mu.data(), sk.data(), rnd.data());
    ASSERT_EQ(ok, valid);
    if (valid) {
      EXPECT_EQ(sig, want);
    }
  }
}

TEST(MlDsa44Wycheproof, SignFromSeed) {
  const json& file = data("mldsa44_wycheproof.json")["sign_seed"];
  int ran = 0;
  for (const auto& g : file["testGroups"]) {
    const Bytes seed = field(g, "privateSeed");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
      if (seed.size() != SEED_BYTES) {
        // Our seed parameter has a fixed size: a short or long seed
        // never reaches it. The file must call these invalid.
        EXPECT_EQ(t["result"], "invalid");
        continue;
      }
      Bytes pk(PK_BYTES), sk(SK_BYTES);
      // keypair_from_seed takes a bare pointer without a length, so the size check above must come
      // before this call.
      keypair_from_seed(pk.data(), sk.data(), seed.data());
      ASSERT_EQ(pk, field(g, "publicKey"));
      check_sign_case(t, sk, pk);
      ++ran;
    }
  }
  // Guards against a pass in which the length check skipped the whole file.
  EXPECT_GT(ran, 0);
}

TEST(MlDsa44Wycheproof, SignFromExpandedKey) {
  const json& file = data("mldsa44_wycheproof.json")["sign_noseed"];
  int ran = 0;
  for (const auto& g : file["testGroups"]) {
    // The expanded key is used as it stands in the file. One with the right length but bad content
    // gets past the check below, and sign itself has to refuse it.
    const Bytes sk = field(g, "privateKey"), pk = field(g, "publicKey");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
      if (sk.size() != SK_BYTES) {
        EXPECT_EQ(t["result"], "invalid");  // fixed-size key: the caller's length check
        continue;
      }
      check_sign_case(t, sk, pk);
      ++ran;
    }
  }
  EXPECT_GT(ran, 0);
}

TEST(MlDsa44Wycheproof, Verify) {
  const json& file = data("mldsa44_wycheproof.json")["verify"];
  int ran = 0;
  for (const auto& g : file["testGroups"]) {
    const Bytes pk = field(g, "publicKey");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
      // There is no length filter here as in the signing tests: verify receives the lengths, so
      // wrongly sized signatures and keys go straight in and must come back as false.
      EXPECT_EQ(verify_pure(field(t, "sig"), field(t, "msg"), field(t, "ctx"), pk), t["result"] == "valid");
      ++ran;
    }
  }
  // Comparing with the file's own count shows that no case was missed, which is stricter than the
  // check for more than zero in the signing tests.
  EXPECT_EQ(ran, file["numberOfTests"].get<int>());
}

// ------------------------------------------------- malformed and edge input

class MlDsa44 : public ::testing::Test {
 protected:
  // Runs once, before the first test of this fixture. The fixed seed and the zero rnd give the
  // same key and signature on each run, which other tests rely on when they compare against sig_.
  static void SetUpTestSuite() {
    uint8_t seed[SEED_BYTES];
    for (size_t i = 0; i < SEED_BYTES; ++i) seed[i] = static_cast<uint8_t>(0xC0 + i);
    keypair_from_seed(pk_, sk_, seed);
    const uint8_t rnd[RND_BYTES] = {};
    ASSERT_TRUE(sign(sig_, msg_, sizeof msg_, nullptr, 0, sk_, rnd));
  }
  // Lengths are correct and the context is empty, so a false result comes from the contents. Tests
  // of wrong lengths call verify directly.
  static bool ok(const uint8_t* sig, const uint8_t* msg, size_t msglen, const uint8_t* pk) {
    return verify(sig, SIG_BYTES, msg, msglen, nullptr, 0, pk, PK_BYTES);
  }

  // Shared by the tests of this fixture. They copy the key or signature before changing a byte,
  // since a change made here would carry over into the tests that follow.
  static inline uint8_t pk_[PK_BYTES], sk_[SK_BYTES], sig_[SIG_BYTES];
  // There is no terminating zero, so sizeof msg_ is 5, the true message length.
  static inline const uint8_t msg_[5] = {'h', 'e', 'l', 'l', 'o'};
};

TEST_F(MlDsa44, EveryChangedSignatureByteIsRejected) {
  // If the untouched signature did not verify, the rejections below would prove nothing.
  ASSERT_TRUE(ok(sig_, msg_, sizeof msg_, pk_));
  // One flip per byte covers c~, every z coefficient group, hint indices,
  // hint padding and the per-polynomial hint counts.
  for (size_t i = 0; i < SIG_BYTES; ++i) {
    uint8_t bad[SIG_BYTES];
    std::memcpy(bad, sig_, SIG_BYTES);
    // The flipped bit moves with the index: byte 0 gets 0x01, byte 7 gets 0x80, byte 9 gets 0x02.
    // Over the signature each bit position gets its turn.
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    // ASSERT stops at the first accepted change instead of reporting up to 2420 of them.
    ASSERT_FALSE(ok(bad, msg_, sizeof msg_, pk_)) << "byte " << i;
  }
}

TEST_F(MlDsa44, ChangedPublicKeyOrMessageIsRejected) {
  // In an ML-DSA public key the first 32 bytes are rho and the rest is packed t1. The offsets are
  // the first and last byte of rho, then the first, an inner and the last byte of t1.
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{700}, PK_BYTES - 1}) {
    uint8_t pk[PK_BYTES];
    std::memcpy(pk, pk_, PK_BYTES);
    pk[i] ^= 0x10;
    EXPECT_FALSE(ok(sig_, msg_, sizeof msg_, pk)) << "pk byte " << i;
  }
  // One changed letter, one byte less, one zero byte more, and nothing at all.
  const Bytes msgs[] = {{'h', 'e', 'l', 'l', 'O'}, {'h', 'e', 'l', 'l'}, {'h', 'e', 'l', 'l', 'o', 0}, {}};
  for (const Bytes& m : msgs) EXPECT_FALSE(ok(sig_, m.data(), m.size(), pk_)) << m.size();
}

TEST_F(MlDsa44, WrongLengthsAndNullsAreRejected) {
  // The spare byte keeps the "+1" cases inside the arrays. The genuine data sits in front, so in
  // those cases the length is the only thing wrong.
  uint8_t big_sig[SIG_BYTES + 1] = {}, big_pk[PK_BYTES + 1] = {};
  std::memcpy(big_sig, sig_, SIG_BYTES);
  std::memcpy(big_pk, pk_, PK_BYTES);
  struct Case {
    const char* name;
    const uint8_t* sig;
    size_t siglen;
    const uint8_t* msg;
    size_t msglen;
    const uint8_t* pk;
    size_t pklen;
  };
  // A null message is wrong here because its length is 5. With length 0 it is accepted, as
  // EmptyMessageSignsAndVerifies shows.
  const Case cases[] = {
      {"sig 0", big_sig, 0, msg_, sizeof msg_, big_pk, PK_BYTES},
      {"sig -1", big_sig, SIG_BYTES - 1, msg_, sizeof msg_, big_pk, PK_BYTES},
      {"sig +1", big_sig, SIG_BYTES + 1, msg_, sizeof msg_, big_pk, PK_BYTES},
      {"pk 0", big_sig, SIG_BYTES, msg_, sizeof msg_, big_pk, 0},
      {"pk -1", big_sig, SIG_BYTES, msg_, sizeof msg_, big_pk, PK_BYTES - 1},
      {"pk +1", big_sig, SIG_BYTES, msg_, sizeof msg_, big_pk, PK_BYTES + 1},
      {"null sig", nullptr, SIG_BYTES, msg_, sizeof msg_, big_pk, PK_BYTES},
      {"null pk", big_sig, SIG_BYTES, msg_, sizeof msg_, nullptr, PK_BYTES},
      {"null msg", big_sig, SIG_BYTES, nullptr, sizeof msg_, big_pk, PK_BYTES},
  };
  // The same buffers verify with the right lengths, so each case above fails for the one argument
  // it changes.
  ASSERT_TRUE(verify(big_sig, SIG_BYTES, msg_, sizeof msg_, nullptr, 0, big_pk, PK_BYTES));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify(c.sig, c.siglen, c.msg, c.msglen, nullptr, 0, c.pk, c.pklen));
  }
  uint8_t sig[SIG_BYTES];
  const uint8_t rnd[RND_BYTES] = {};
  EXPECT_FALSE(sign(sig, nullptr, 3, nullptr, 0, sk_, rnd));
  // A null context counts as empty only with length 0; here it claims 3 bytes.
  EXPECT_FALSE(sign(sig, msg_, sizeof msg_, nullptr, 3, sk_, rnd));
  EXPECT_FALSE(sign(nullptr, msg_, sizeof msg_, nullptr, 0, sk_, rnd));
  EXPECT_FALSE(sign(sig, msg_, sizeof msg_, nullptr, 0, nullptr, rnd));
  // sk_ belongs to the whole fixture, so the refusal has to come before anything is written to it.
  EXPECT_FALSE(keypair(nullptr, sk_));
}

TEST_F(MlDsa44, ContextIsBoundAndLimitedTo255Bytes) {
  // M' stores the context length in a single byte, so 255 is the largest length that fits.
  const Bytes ctx255(255, 'c'), ctx256(256, 'c');
  const Bytes msg(msg_, msg_ + sizeof msg_), pk(pk_, pk_ + PK_BYTES);
  const uint8_t rnd[RND_BYTES] = {};
  Bytes sig(SIG_BYTES);
  ASSERT_TRUE(sign(sig.data(), msg.data(), msg.size(), ctx255.data(), ctx255.size(), sk_, rnd));
  EXPECT_TRUE(verify_pure(sig, msg, ctx255, pk));
  EXPECT_FALSE(verify_pure(sig, msg, {}, pk));
  // One byte shorter but otherwise equal: the length of the context is bound as well as its
  // content.
  EXPECT_FALSE(verify_pure(sig, msg, Bytes(254, 'c'), pk));
  EXPECT_FALSE(sign(sig.data(), msg.data(), msg.size(), ctx256.data(), ctx256.size(), sk_, rnd));
  // Verification must refuse the long context too, not cut it to 255 bytes, for which sig would be
  // valid.
  EXPECT_FALSE(verify_pure(sig, msg, ctx256, pk));
  // An empty context is M' = 00 00 || M on the internal path.
  Bytes mprime(2 + msg.size(), 0);
  // Starting at offset 2 leaves the mode byte and the context length at 0. For "hello" this gives
  // 00 00 68 65 6c 6c 6f, 7 bytes.
  std::copy(msg.begin(), msg.end(), mprime.begin() + 2);
  Bytes sig2(SIG_BYTES);
  ASSERT_TRUE(sign_internal(sig2.data(), mprime.data(), mprime.size(), sk_, rnd));
  // sig_ came from sign with the same key and a zero rnd, so equal bytes show that sign builds
  // exactly this M'.
  EXPECT_EQ(0, std::memcmp(sig2.data(), sig_, SIG_BYTES));
  EXPECT_TRUE(verify_internal(sig_, SIG_BYTES, mprime.data(), mprime.size(), pk_, PK_BYTES));
  // The internal call adds no prefix of its own, so the bare message is a different M'.
  EXPECT_FALSE(verify_internal(sig_, SIG_BYTES, msg.data(), msg.size(), pk_, PK_BYTES));
}

TEST_F(MlDsa44, EmptyMessageSignsAndVerifies) {
  const uint8_t rnd[RND_BYTES] = {};
  // A non-null pointer to go with length 0. The array holds one byte since C++ has no empty
  // arrays.
  const uint8_t empty[1] = {0};
  uint8_t a[SIG_BYTES], b[SIG_BYTES];
  ASSERT_TRUE(sign(a, nullptr, 0, nullptr, 0, sk_, rnd));
  ASSERT_TRUE(sign(b, empty, 0, nullptr, 0, sk_, rnd));
  EXPECT_EQ(0, std::memcmp(a, b, SIG_BYTES));
  EXPECT_TRUE(ok(a, nullptr, 0, pk_));
  // The same buffer with length 1 is the message 00, which is not the empty message.
  EXPECT_FALSE(ok(a, empty, 1, pk_));
}

TEST_F(MlDsa44, DegenerateKeysAndSignatures) {
  uint8_t zero_pk[PK_BYTES] = {}, ff_pk[PK_BYTES], zero_sk[SK_BYTES] = {}, ff_sk[SK_BYTES];
  std::memset(ff_pk, 0xFF, sizeof ff_pk);
  // A coefficient of s1 takes three bits and is stored as 2 minus its value. Bits 111 give 2 - 7 =
  // -5, outside the range -2 to 2, while bits 000 give 2 - 0 = 2, which is inside.
  std::memset(ff_sk, 0xFF, sizeof ff_sk);
  uint8_t zero_sig[SIG_BYTES] = {}, ff_sig[SIG_BYTES];
  std::memset(ff_sig, 0xFF, sizeof ff_sig);
  EXPECT_FALSE(ok(sig_, msg_, sizeof msg_, zero_pk));
  EXPECT_FALSE(ok(sig_, msg_, sizeof msg_, ff_pk));
  const uint8_t* pks[] = {pk_, zero_pk, ff_pk};
  for (const uint8_t* pk : pks) {
    // gamma1 is 131072 for this parameter set and the norm must stay below 131072 - 78 = 130994,
    // so the key makes no difference.
    EXPECT_FALSE(ok(zero_sig, msg_, sizeof msg_, pk));  // z = gamma1: past the bound
    // The stored counts read 255, while omega is 80.
    EXPECT_FALSE(ok(ff_sig, msg_, sizeof msg_, pk));    // hint counts above omega
  }
  const uint8_t rnd[RND_BYTES] = {};
  uint8_t sig[SIG_BYTES];
  // All-0xFF decodes s1 coefficients to -5: not a key KeyGen can make.
  EXPECT_FALSE(sign(sig, msg_, sizeof msg_, nullptr, 0, ff_sk, rnd));
  // All-zero is in range (s = 2 everywhere): it signs, but proves nothing.
  EXPECT_TRUE(sign(sig, msg_, sizeof msg_, nullptr, 0, zero_sk, rnd));
  EXPECT_FALSE(ok(sig, msg_, sizeof msg_, zero_pk));
  // The signature made with the zero key must fail under the genuine public key as well.
  EXPECT_FALSE(ok(sig, msg_, sizeof msg_, pk_));
}

TEST_F(MlDsa44, DeterministicRepeatsHedgedDiffers) {
  const uint8_t zero[RND_BYTES] = {};
  uint8_t a[SIG_BYTES], b[SIG_BYTES];
  ASSERT_TRUE(sign(a, msg_, sizeof msg_, nullptr, 0, sk_, zero));
  // Same key, message and zero rnd as in the fixture setup, so the bytes must match. This has to
  // run before a is overwritten below.
  EXPECT_EQ(0, std::memcmp(a, sig_, SIG_BYTES));
  ASSERT_TRUE(sign_hedged(a, msg_, sizeof msg_, nullptr, 0, sk_));
  ASSERT_TRUE(sign_hedged(b, msg_, sizeof msg_, nullptr, 0, sk_));
  EXPECT_NE(0, std::memcmp(a, b, SIG_BYTES));
  EXPECT_NE(0, std::memcmp(a, sig_, SIG_BYTES));
  // The verifier does not need to know rnd, so signatures that differ in bytes are valid for the
  // same message and key.
  EXPECT_TRUE(ok(a, msg_, sizeof msg_, pk_));
  EXPECT_TRUE(ok(b, msg_, sizeof msg_, pk_));
}

TEST(MlDsa44Random, FreshKeyPairsDifferAndWork) {
  Bytes pk1(PK_BYTES), sk1(SK_BYTES), pk2(PK_BYTES), sk2(SK_BYTES);
  ASSERT_TRUE(keypair(pk1.data(), sk1.data()));
  ASSERT_TRUE(keypair(pk2.data(), sk2.data()));
  EXPECT_NE(pk1, pk2);
  const Bytes msg(100, 'm');
  Bytes sig(SIG_BYTES);
  ASSERT_TRUE(sign_hedged(sig.data(), msg.data(), msg.size(), nullptr, 0, sk1.data()));
  EXPECT_TRUE(verify_pure(sig, msg, {}, pk1));
  // The signature was made with sk1, so the other pair's public key must not accept it.
  EXPECT_FALSE(verify_pure(sig, msg, {}, pk2));
}

// ----------------------------------------------------------- exported C API

TEST(OqsApi, OnlyTheExactNameOpens) {
  // The near misses would get through a comparison that ignores letter case, trims white space or
  // looks at a prefix only.
  for (const char* name : {"ML-DSA-65", "ml-dsa-44", "ML-DSA-44 ", "ML-DSA-4", "Dilithium2", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OQS_SIG_new(name), nullptr);
  }
  EXPECT_EQ(OQS_SIG_new(nullptr), nullptr);
  // Freeing null must do nothing; the test passes by getting past this line.
  OQS_SIG_free(nullptr);
}

TEST(OqsApi, RoundTripWithHedgedSignatures) {
  OQS_SIG* s = OQS_SIG_new("ML-DSA-44");
  ASSERT_NE(s, nullptr);
  Bytes pk(PK_BYTES), sk(SK_BYTES), sig1(SIG_BYTES), sig2(SIG_BYTES);
  // The C calls return 0 for success and -1 for failure, the reverse of the bool results of the
  // C++ calls.
  ASSERT_EQ(OQS_SIG_keypair(s, pk.data(), sk.data()), 0);
  const Bytes msg = {1, 2, 3, 4};
  // Starting from 0 lets the length checks below show that signing really wrote these.
  size_t len1 = 0, len2 = 0;
  ASSERT_EQ(OQS_SIG_sign(s, sig1.data(), &len1, msg.data(), msg.size(), sk.data()), 0);
  ASSERT_EQ(OQS_SIG_sign(s, sig2.data(), &len2, msg.data(), msg.size(), sk.data()), 0);
  EXPECT_EQ(len1, SIG_BYTES);
  EXPECT_EQ(len2, SIG_BYTES);
  // The same message and key give two different signatures, so the C call signs hedged.
  EXPECT_NE(sig1, sig2);
  EXPECT_EQ(OQS_SIG_verify(s, msg.data(), msg.size(), sig1.data(), len1, pk.data()), 0);
  EXPECT_EQ(OQS_SIG_verify(s, msg.data(), msg.size(), sig2.data(), len2, pk.data()), 0);
  // Pure mode with an empty context, as the C++ call does.
  EXPECT_TRUE(verify_pure(sig1, msg, {}, pk));

  const Bytes other = {1, 2, 3, 5};
  EXPECT_EQ(OQS_SIG_verify(s, other.data(), other.size(), sig1.data(), len1, pk.data()), -1);
  EXPECT_EQ(OQS_SIG_verify(s, msg.data(), msg.size(), sig1.data(), len1 - 1, pk.data()), -1);
  EXPECT_EQ(OQS_SIG_verify(s, msg.data(), msg.size(), nullptr, len1, pk.data()), -1);
  EXPECT_EQ(OQS_SIG_verify(s, msg.data(), msg.size(), sig1.data(), len1, nullptr), -1);
  EXPECT_EQ(OQS_SIG_verify(nullptr, msg.data(), msg.size(), sig1.data(), len1, pk.data()), -1);
  // The signing calls from here on take sig1 and len1 as outputs, so they come after the last
  // verification that reads them.
  EXPECT_EQ(OQS_SIG_sign(s, sig1.data(), nullptr, msg.data(), msg.size(), sk.data()), -1);
  EXPECT_EQ(OQS_SIG_sign(s, sig1.data(), &len1, msg.data(), msg.size(), nullptr), -1);
  EXPECT_EQ(OQS_SIG_keypair(s, nullptr, sk.data()), -1);
  EXPECT_EQ(OQS_SIG_keypair(nullptr, pk.data(), sk.data()), -1);
  OQS_SIG_free(s);
}

TEST(OqsApi, VerifiesLiboqsSignatures) {
  OQS_SIG* s = OQS_SIG_new("ML-DSA-44");
  ASSERT_NE(s, nullptr);
  for (const auto& h : data("mldsa44_generated.json")["hedged_liboqs_signatures"]) {
    const Bytes msg = field(h, "message"), pk = field(h, "public_key"), sig = field(h, "signature");
    // The public key travels without a length, so the caller must supply all PK_BYTES of it. The
    // signature length is passed and checked.
    EXPECT_EQ(OQS_SIG_verify(s, msg.data(), msg.size(), sig.data(), sig.size(), pk.data()), 0);
  }
  OQS_SIG_free(s);
}

}  // namespace
