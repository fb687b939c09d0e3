/*
 * Runs the SHAKE sponge over the Keccak-f[1600] permutation, whose round constants and lane moves
 * are worked out at compile time and spot-checked by static_assert. Input is XORed into the state
 * by absorb, finalize pads it once, and squeeze or squeeze_blocks then read output from that same
 * state. All of them share pos_, the offset in the current block; once squeezing, a value of rate_
 * means the block is used up and the next read must permute first.
 */
#include "pq/keccak.h"

#include <array>
#include <cstring>

namespace zut::pq {
namespace {

constexpr int lane(int x, int y) { return x + 5 * y; }

// Round constants from the degree-8 LFSR, rather than a typed-in table.
constexpr std::array<uint64_t, 24> make_round_constants() {
    std::array<uint64_t, 24> rc{};
    uint8_t r = 1;
    for (int i = 0; i < 24; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 7; ++j) {
            // Step j controls bit 2^j - 1, so the bits in play are 0, 1, 3, 7, 15, 31 and 63. In
            // round 1 the LFSR yields ones at j = 1, 3 and 4, which gives 0x8082.
            if (r & 1) c |= uint64_t{1} << ((1 << j) - 1);
            r = static_cast<uint8_t>((r & 0x80) ? (r << 1) ^ 0x71 : (r << 1));
        }
        rc[i] = c;
    }
    return rc;
}

// rho offsets and pi destinations, walked the way the permutation defines them.
struct RhoPi {
    std::array<int, 25> rot{};
    std::array<int, 25> dst{};  // source lane i lands on lane dst[i]
};

constexpr RhoPi make_rho_pi() {
    RhoPi t{};
    int x = 1, y = 0;
    for (int i = 0; i < 24; ++i) {
        // The walk starts at (1,0) with offset 1, goes on to (0,2) with offset 3, and reaches
        // every lane but (0,0), which keeps rotation 0.
        t.rot[lane(x, y)] = ((i + 1) * (i + 2) / 2) % 64;
        int nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    for (int sx = 0; sx < 5; ++sx)
        for (int sy = 0; sy < 5; ++sy) t.dst[lane(sx, sy)] = lane(sy, (2 * sx + 3 * sy) % 5);
    return t;
}

constexpr auto RC = make_round_constants();
constexpr auto RP = make_rho_pi();
static_assert(RC[0] == 1 && RC[23] == 0x8000000080008008ULL);
static_assert(RP.rot[lane(1, 0)] == 1 && RP.rot[lane(4, 4)] == 14);

// Lane 0 has rotation 0, and without the test v >> 64 would be undefined.
inline uint64_t rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void keccak_f1600(uint64_t st[25]) {
    uint64_t a[25], b[25], c[5], d[5];
    std::memcpy(a, st, sizeof a);
    for (int round = 0; round < 24; ++round) {
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
        // Theta, rho and pi in one pass. The result goes to b because pi in place would overwrite
        // lanes not yet read.
        for (int i = 0; i < 25; ++i) b[RP.dst[i]] = rotl(a[i] ^ d[i % 5], RP.rot[i]);
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
        }
        a[0] ^= RC[round];
    }
    std::memcpy(st, a, sizeof a);
}

void Shake::absorb(const uint8_t* in, size_t len) {
    while (len > 0) {
        // Whole lanes can be XORed only from a block start, and only because both rates, 168 and
        // 136, are multiples of 8.
        if (pos_ == 0 && len >= rate_) {
            for (size_t i = 0; i < rate_ / 8; ++i) st_[i] ^= load64(in + 8 * i);
            keccak_f1600(st_);
            in += rate_;
            len -= rate_;
            continue;
        }
        size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
        for (size_t i = 0; i < take; ++i) st_[(pos_ + i) / 8] ^= uint64_t{in[i]} << (8 * ((pos_ + i) % 8));
        pos_ += take;
        in += take;
        len -= take;
        // Permuting as soon as a block fills keeps pos_ below rate_, so finalize has at least one
        // free byte for the padding.
        if (pos_ == rate_) {
            keccak_f1600(st_);
            pos_ = 0;
        }
    }
}

void Shake::finalize() {
    // SHAKE domain bits 1111, then pad10*1.
    st_[pos_ / 8] ^= uint64_t{0x1F} << (8 * (pos_ % 8));
    // If only one byte was free, both pads fall on it and combine to 0x9F.
    st_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    squeezing_ = true;
    pos_ = rate_;  // the first squeeze permutes
}

void Shake::squeeze(uint8_t* out, size_t len) {
    if (!squeezing_) finalize();
    while (len > 0) {
        if (pos_ == rate_) {
            // This branch needs pos_ == rate_, while squeeze_blocks calls back only when they
            // differ, so the two cannot recurse endlessly.
            if (len >= rate_) {
                squeeze_blocks(out, 1);
                out += rate_;
                len -= rate_;
                continue;
            }
            keccak_f1600(st_);
            pos_ = 0;
        }
        size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
        for (size_t i = 0; i < take; ++i) out[i] = static_cast<uint8_t>(st_[(pos_ + i) / 8] >> (8 * ((pos_ + i) % 8)));
        pos_ += take;
        out += take;
        len -= take;
    }
}

void Shake::squeeze_blocks(uint8_t* out, size_t nblocks) {
    if (!squeezing_) finalize();
    if (pos_ != rate_) {  // mid-block: keep the byte stream exact
        squeeze(out, nblocks * rate_);
        return;
    }
    for (size_t b = 0; b < nblocks; ++b) {
        keccak_f1600(st_);
        for (size_t i = 0; i < rate_ / 8; ++i) store64(out + 8 * i, st_[i]);
        out += rate_;
    }
}

void Shake::wipe() {
    // Volatile keeps the compiler from dropping these writes when the destructor runs.
    volatile uint64_t* p = st_;
    for (int i = 0; i < 25; ++i) p[i] = 0;
    pos_ = 0;
    squeezing_ = false;
}

void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
    Shake128 h;
    h.absorb(in, inlen);
    h.squeeze(out, outlen);
}

void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
    Shake256 h;
    h.absorb(in, inlen);
    h.squeeze(out, outlen);
}

}  // namespace zut::pq
