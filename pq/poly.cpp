/*
 * Multiplies polynomials through a number-theoretic transform and expands seeds into polynomials
 * with SHAKE. A product runs ntt on both factors, then pointwise, then invntt, whose last scaling
 * cancels the 2^-32 that pointwise leaves behind. Additions and the forward transform do not
 * reduce, so poly_freeze or poly_center must bring values back before a step that needs a fixed
 * range.
 */
#include "pq/poly.h"

#include <array>
#include <cstring>

#include "pq/bitpack.h"
#include "pq/keccak.h"

namespace zut::pq {
namespace {

constexpr int64_t powmod(int64_t b, int64_t e) {
    int64_t r = 1;
    b %= Q;
    while (e > 0) {
        if (e & 1) r = r * b % Q;
        b = b * b % Q;
        e >>= 1;
    }
    return r;
}

constexpr int brv8(int m) {
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
    return r;
}

constexpr int32_t centered(int64_t a) {
    a %= Q;
    if (a < 0) a += Q;
    return static_cast<int32_t>(a > Q / 2 ? a - Q : a);
}

constexpr int64_t MONT = (int64_t{1} << 32) % Q;
constexpr int64_t ZETA = 1753;  // primitive 512th root of unity mod q

// zeta^brv8(m), kept in Montgomery form so the butterflies stay in domain.
constexpr std::array<int32_t, 256> make_zetas() {
    std::array<int32_t, 256> z{};
    for (int m = 0; m < 256; ++m) z[m] = centered(powmod(ZETA, brv8(m)) * MONT);
    return z;
}

constexpr auto ZETAS = make_zetas();
// With zeta^256 = -1 the order of zeta is exactly 512, so its odd powers are the 256 roots of
// X^256 + 1.
static_assert(powmod(ZETA, 256) == Q - 1);

// 2^64 / 256 mod q: undoes one Montgomery factor and scales by 1/256.
constexpr int64_t INV256 = powmod(256, Q - 2);
constexpr int32_t F_INV = centered(MONT * MONT % Q * INV256);
static_assert(INV256 * 256 % Q == 1);

}  // namespace

// The eight levels use ZETAS entries 1 to 255 in order. Each adds less than q to a coefficient's
// magnitude, so input below q ends below 9q, about 75.4 million, and fits int32 without reduction.
void ntt(Poly& a) {
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int64_t zeta = ZETAS[++k];
            for (int j = start; j < start + len; ++j) {
                int32_t t = montgomery_reduce(zeta * a.c[j + len]);
                a.c[j + len] = a.c[j] - t;
                a.c[j] = a.c[j] + t;
            }
        }
    }
}

void invntt(Poly& a) {
    int k = 256;
    for (int len = 1; len < N; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            // Walking the table backwards undoes the forward levels last to first. Since zeta^256
            // = -1, a negated entry is the inverse of its mirror within the level: -ZETAS[3] =
            // -zeta^192 = zeta^-64 inverts ZETAS[2].
            const int64_t zeta = -ZETAS[--k];
            for (int j = start; j < start + len; ++j) {
                int32_t t = a.c[j];
                // The sum path would double every level without this.
                a.c[j] = reduce32(t + a.c[j + len]);
                a.c[j + len] = montgomery_reduce(zeta * (t - a.c[j + len]));
            }
        }
    }
    for (int j = 0; j < N; ++j) a.c[j] = montgomery_reduce(static_cast<int64_t>(F_INV) * a.c[j]);
}

void pointwise(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = montgomery_reduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
}

void poly_add(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = a.c[i] + b.c[i];
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = a.c[i] - b.c[i];
}

void poly_freeze(Poly& a) {
    for (int i = 0; i < N; ++i) a.c[i] = freeze(a.c[i]);
}

void poly_center(Poly& a) {
    for (int i = 0; i < N; ++i) a.c[i] = center(freeze(a.c[i]));
}

uint32_t poly_exceeds(const Poly& a, int32_t bound) {
    uint32_t bad = 0;
    // No early exit, so the running time does not tell which coefficient reached the bound.
    for (int i = 0; i < N; ++i) bad |= ge_mask(abs32(a.c[i]), bound);
    return bad;
}

void rej_ntt_poly(Poly& a, const uint8_t seed[34]) {
    Shake128 h;
    h.absorb(seed, 34);
    // Five blocks nearly always suffice (840 bytes, 280 candidates).
    uint8_t buf[5 * Shake::RATE128];
    h.squeeze_blocks(buf, 5);
    size_t len = sizeof buf, pos = 0;
    int n = 0;
    while (n < N) {
        // Both 840 and the 168-byte refill are multiples of 3, so no candidate straddles a refill.
        if (pos + 3 > len) {
            h.squeeze_blocks(buf, 1);
            len = Shake::RATE128;
            pos = 0;
        }
        // Clearing the top bit leaves 23 bits; values from q up are dropped, not reduced, which
        // would favour small results.
        int32_t z = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
        pos += 3;
        if (z < Q) a.c[n++] = z;
    }
}

void rej_bounded_poly(Poly& a, const uint8_t seed[66]) {
    Shake256 h;
    h.absorb(seed, 66);
    uint8_t buf[Shake::RATE256];
    int n = 0;
    while (n < N) {
        h.squeeze_blocks(buf, 1);
        for (size_t i = 0; i < sizeof buf && n < N; ++i) {
            // A nibble of 15 is dropped because 0 to 14 hit each residue mod 5 three times. For
            // 14, 205 * 14 >> 10 is 2, the residue 4 and the coefficient -2.
            int32_t b0 = buf[i] & 0x0F, b1 = buf[i] >> 4;
            // 2 - (b mod 5), with b mod 5 by multiply-shift for b < 16.
            if (b0 < 15) a.c[n++] = 2 - (b0 - ((205 * b0) >> 10) * 5);
            // The low nibble may have just filled the last slot, hence the second check of n.
            if (b1 < 15 && n < N) a.c[n++] = 2 - (b1 - ((205 * b1) >> 10) * 5);
        }
    }
    secure_wipe(buf, sizeof buf);
}

void expand_mask_poly(Poly& a, const uint8_t seed[66]) {
    Shake256 h;
    h.absorb(seed, 66);
    uint8_t buf[32 * 18];
    h.squeeze(buf, sizeof buf);
    unpack_bits<18>(buf, [&](int i, uint32_t v) { a.c[i] = GAMMA1 - static_cast<int32_t>(v); });
    secure_wipe(buf, sizeof buf);
}

void sample_in_ball(Poly& c, const uint8_t* ctilde, size_t len) {
    Shake256 h;
    h.absorb(ctilde, len);
    uint8_t buf[Shake::RATE256];
    h.squeeze_blocks(buf, 1);
    uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
    size_t pos = 8;
    for (int i = 0; i < N; ++i) c.c[i] = 0;
    // Shuffles in place: each round moves c[j] up to the still-zero slot i, then puts 1 or -1 at
    // j, so exactly TAU coefficients end up nonzero, even when j equals i.
    for (int i = N - TAU; i < N; ++i) {
        int j;
        do {
            if (pos == sizeof buf) {
                h.squeeze_blocks(buf, 1);
                pos = 0;
            }
            j = buf[pos++];
        } while (j > i);
        c.c[i] = c.c[j];
        c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
}

void secure_wipe(void* p, size_t n) {
    std::memset(p, 0, n);
    // Keeps the stores: the compiler must assume the memory is read.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace zut::pq
