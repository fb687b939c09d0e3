// ML-DSA-44 (FIPS 204): key generation, pure-mode signing and verification.
// No heap use; secrets are wiped from the stack before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zut::pq {

constexpr size_t PK_BYTES = 1312;
constexpr size_t SK_BYTES = 2560;
constexpr size_t SIG_BYTES = 2420;
constexpr size_t SEED_BYTES = 32;
constexpr size_t RND_BYTES = 32;
constexpr size_t MU_BYTES = 64;
constexpr size_t MAX_CTX_BYTES = 255;

// KeyGen_internal: the same seed always gives the same key pair.
void keypair_from_seed(uint8_t pk[PK_BYTES], uint8_t sk[SK_BYTES], const uint8_t seed[SEED_BYTES]);

// KeyGen with a seed from the system random source; false if none could be had.
bool keypair(uint8_t* pk, uint8_t* sk);

// Sign_internal over M' as given. False only for an unusable secret key
// (s1/s2 coefficients outside [-2, 2]) or null pointers.
bool sign_internal(uint8_t sig[SIG_BYTES], const uint8_t* mprime, size_t mprime_len, const uint8_t sk[SK_BYTES],
                   const uint8_t rnd[RND_BYTES]);

// Sign_internal from mu = H(tr || M', 64), for callers that hash the message
// themselves ("external mu").
bool sign_mu(uint8_t sig[SIG_BYTES], const uint8_t mu[MU_BYTES], const uint8_t sk[SK_BYTES],
             const uint8_t rnd[RND_BYTES]);

// Pure ML-DSA.Sign with a context of at most 255 bytes; rnd all zero gives
// the deterministic variant.
bool sign(uint8_t sig[SIG_BYTES], const uint8_t* msg, size_t msglen, const uint8_t* ctx, size_t ctxlen,
          const uint8_t sk[SK_BYTES], const uint8_t rnd[RND_BYTES]);

// Hedged signing: rnd from the system random source.
bool sign_hedged(uint8_t sig[SIG_BYTES], const uint8_t* msg, size_t msglen, const uint8_t* ctx, size_t ctxlen,
                 const uint8_t sk[SK_BYTES]);

bool verify_internal(const uint8_t* sig, size_t siglen, const uint8_t* mprime, size_t mprime_len, const uint8_t* pk,
                     size_t pklen);

// Pure ML-DSA.Verify. Any length mismatch or malformed encoding gives false.
bool verify(const uint8_t* sig, size_t siglen, const uint8_t* msg, size_t msglen, const uint8_t* ctx, size_t ctxlen,
            const uint8_t* pk, size_t pklen);

// Fills buf from the system random source (getrandom); false on failure.
bool random_bytes(uint8_t* buf, size_t len);

}  // namespace zut::pq
