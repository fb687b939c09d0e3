// Arithmetic in Z_q[X]/(X^256 + 1) for ML-DSA: reductions, NTT, rounding
// and the samplers. Everything touching secrets is branch-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zut::pq {

constexpr int32_t Q = 8380417;
constexpr int N = 256;
constexpr int K = 4;
constexpr int L = 4;
constexpr int ETA = 2;
constexpr int TAU = 39;
constexpr int32_t BETA = TAU * ETA;
constexpr int32_t GAMMA1 = 1 << 17;
constexpr int32_t GAMMA2 = (Q - 1) / 88;
constexpr int OMEGA = 80;
constexpr int D = 13;
constexpr size_t CTILDE_BYTES = 32;  // lambda / 4

struct alignas(32) Poly {
    int32_t c[N];
};

// q^-1 mod 2^32, by Newton iteration.
constexpr uint32_t qinv() {
    uint32_t x = static_cast<uint32_t>(Q);
    for (int i = 0; i < 5; ++i) x *= 2 - static_cast<uint32_t>(Q) * x;
    return x;
}
constexpr int32_t QINV = static_cast<int32_t>(qinv());
static_assert(static_cast<uint32_t>(QINV) * static_cast<uint32_t>(Q) == 1u);

// a * 2^-32 mod q, result in (-q, q) for |a| < 2^31 * q.
inline int32_t montgomery_reduce(int64_t a) {
    int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(QINV));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// Representative in about [-6283009, 6283008], for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
    int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// Adds q when negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

// Canonical [0, q).
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

// Centered (-q/2, q/2] from [0, q).
inline int32_t center(int32_t a) { return a - ((((Q - 1) / 2 - a) >> 31) & Q); }

inline int32_t abs32(int32_t a) {
    int32_t m = a >> 31;
    return (a ^ m) - m;
}

// All-ones when a >= b (both well inside int32), else zero; no branch.
inline uint32_t ge_mask(int32_t a, int32_t b) { return ~static_cast<uint32_t>((a - b) >> 31); }

void ntt(Poly& a);
// Inverse transform; also takes inputs out of the Montgomery domain the
// pointwise product leaves them in. Output in (-q, q).
void invntt(Poly& a);
// Pointwise product in the NTT domain (one Montgomery factor dropped).
void pointwise(Poly& r, const Poly& a, const Poly& b);

void poly_add(Poly& r, const Poly& a, const Poly& b);
void poly_sub(Poly& r, const Poly& a, const Poly& b);
void poly_freeze(Poly& a);
void poly_center(Poly& a);
// Nonzero when some |coefficient| >= bound (coefficients already centered).
uint32_t poly_exceeds(const Poly& a, int32_t bound);

// r1 with r = r1 * 2^13 + r0, r0 in (-2^12, 2^12]; r in [0, q).
inline int32_t power2round(int32_t r, int32_t* r0) {
    int32_t r1 = (r + (1 << (D - 1)) - 1) >> D;
    *r0 = r - (r1 << D);
    return r1;
}

// Decompose for gamma2 = (q-1)/88; r in [0, q).
inline int32_t decompose(int32_t r, int32_t* r0) {
    // floor((r + gamma2 - 1) / (2 gamma2)) by multiply-shift; exact on [0, q).
    int32_t r1 = static_cast<int32_t>((static_cast<uint64_t>(r + GAMMA2 - 1) * 2886403u) >> 39);
    *r0 = r - r1 * 2 * GAMMA2;
    // r - r0 == q - 1 folds to r1 = 0, r0 - 1.
    int32_t wrap = (43 - r1) >> 31;
    *r0 += wrap;
    return r1 & ~wrap;
}

inline int32_t highbits(int32_t r) {
    int32_t r0;
    return decompose(r, &r0);
}

inline int32_t use_hint(int32_t r, int32_t h) {
    int32_t r0;
    int32_t r1 = decompose(r, &r0);
    // +1 when r0 > 0, -1 otherwise, only when the hint is set; mod 44.
    int32_t step = h & 1;
    int32_t dir = 1 | ((r0 - 1) >> 31);  // 1 or -1
    r1 += step * dir;
    r1 += (r1 >> 31) & 44;
    r1 -= ((43 - r1) >> 31) & 44;
    return r1;
}

// Samplers: the seeds are given already extended with their index bytes.
void rej_ntt_poly(Poly& a, const uint8_t seed[34]);
void rej_bounded_poly(Poly& a, const uint8_t seed[66]);
void expand_mask_poly(Poly& a, const uint8_t seed[66]);
void sample_in_ball(Poly& c, const uint8_t* ctilde, size_t len);

void secure_wipe(void* p, size_t n);

}  // namespace zut::pq
