/*
 * Implements ML-DSA-44 on top of the polynomial, packing and SHAKE helpers. Key generation expands
 * a seed into a public matrix and short secret vectors and packs both keys. The signing entry
 * points reduce the message to a 64-byte mu and end in sign_mu, which draws masks and retries
 * until a candidate meets the size bounds. Both verify functions check lengths and pointers, then
 * verify_core rebuilds the signer's commitment and compares challenge hashes. Writers and readers
 * share the layout constants and encodings, so a change to a packing step must be made on both
 * sides.
 */
#include "pq/mldsa44.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "pq/bitpack.h"
#include "pq/keccak.h"
#include "pq/poly.h"

namespace zut::pq {
namespace {

constexpr size_t SEEDBYTES = 32;
constexpr size_t CRHBYTES = 64;
constexpr size_t TRBYTES = 64;
// Each bit of coefficient width costs 256 / 8 = 32 bytes, so 10 bits take 320.
constexpr size_t POLYT1_BYTES = 320;  // 10 bits
constexpr size_t POLYETA_BYTES = 96;  // 3 bits
constexpr size_t POLYT0_BYTES = 416;  // 13 bits
constexpr size_t POLYZ_BYTES = 576;   // 18 bits
constexpr size_t POLYW1_BYTES = 192;  // 6 bits
constexpr size_t W1_BYTES = K * POLYW1_BYTES;

// The secret key is rho, the signing key K, tr, s1, s2, then t0. With K = L = 4 the last three
// start at 128, 512 and 896, and 896 + 4 * 416 gives the full 2560.
constexpr size_t SK_S1 = 2 * SEEDBYTES + TRBYTES;
constexpr size_t SK_S2 = SK_S1 + L * POLYETA_BYTES;
constexpr size_t SK_T0 = SK_S2 + K * POLYETA_BYTES;
constexpr size_t SIG_Z = CTILDE_BYTES;
constexpr size_t SIG_H = SIG_Z + L * POLYZ_BYTES;

static_assert(PK_BYTES == SEEDBYTES + K * POLYT1_BYTES);
static_assert(SK_BYTES == SK_T0 + K * POLYT0_BYTES);
static_assert(SIG_BYTES == SIG_H + OMEGA + K);

using Matrix = Poly[K][L];

void expand_a(Matrix& a, const uint8_t rho[SEEDBYTES]) {
    uint8_t seed[SEEDBYTES + 2];
    std::memcpy(seed, rho, SEEDBYTES);
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < L; ++j) {
            // The column index comes before the row index. Swapping them would yield the
            // transposed matrix, and keys and signatures would no longer match other
            // implementations.
            seed[SEEDBYTES] = static_cast<uint8_t>(j);
            seed[SEEDBYTES + 1] = static_cast<uint8_t>(i);
            rej_ntt_poly(a[i][j], seed);
        }
    }
}

void expand_s(Poly s1[L], Poly s2[K], const uint8_t rhop[CRHBYTES]) {
    uint8_t seed[CRHBYTES + 2];
    std::memcpy(seed, rhop, CRHBYTES);
    // One counter runs through both vectors, so s2[0] uses nonce L, not 0, and no two polynomials
    // share a seed.
    for (int r = 0; r < L + K; ++r) {
        seed[CRHBYTES] = static_cast<uint8_t>(r);
        seed[CRHBYTES + 1] = 0;
        rej_bounded_poly(r < L ? s1[r] : s2[r - L], seed);
    }
    secure_wipe(seed, sizeof seed);
}

// r = A * v for v already in the NTT domain. The four products fit an
// int64 before the single reduction: A < q, |v| < 9q.
void matrix_mul(Poly r[K], const Matrix& a, const Poly v[L]) {
    // Products are taken slot by slot, so r is still in the NTT domain and the caller must run
    // invntt on it.
    for (int i = 0; i < K; ++i) {
        for (int n = 0; n < N; ++n) {
            int64_t acc = 0;
            for (int j = 0; j < L; ++j) acc += static_cast<int64_t>(a[i][j].c[n]) * v[j].c[n];
            r[i].c[n] = montgomery_reduce(acc);
        }
    }
}

// Maps [-2, 2] to [0, 4] by subtracting from ETA: 2 becomes 0 and -2 becomes 4. unpack_eta applies
// the same formula in reverse.
void pack_eta(uint8_t* out, const Poly& a) {
    pack_bits<3>(out, [&](int i) { return static_cast<uint32_t>(ETA - a.c[i]); });
}

// Nonzero when some encoded value is above 2*eta: such a key did not come
// from KeyGen and would break the signing bounds.
uint32_t unpack_eta(Poly& a, const uint8_t* in) {
    uint32_t bad = 0;
    unpack_bits<3>(in, [&](int i, uint32_t v) {
        // Three bits can also hold 5, 6 and 7, which stand for no coefficient. The findings are
        // ORed together instead of leaving early, so the loop does not branch on key data.
        bad |= ge_mask(static_cast<int32_t>(v), 2 * ETA + 1);
        a.c[i] = ETA - static_cast<int32_t>(v);
    });
    return bad;
}

void pack_w1(uint8_t out[W1_BYTES], const Poly w1[K]) {
    for (int i = 0; i < K; ++i)
        pack_bits<6>(out + i * POLYW1_BYTES, [&](int n) { return static_cast<uint32_t>(w1[i].c[n]); });
}

// H(tr || pre || msg, 64): M' arrives in two pieces so the context prefix
// need not be copied in front of the message.
void compute_mu(uint8_t mu[MU_BYTES], const uint8_t tr[TRBYTES], const uint8_t* pre, size_t prelen, const uint8_t* msg,
                size_t msglen) {
    Shake256 h;
    h.absorb(tr, TRBYTES);
    h.absorb(pre, prelen);
    // Absorbing zero bytes does not touch the pointer, so callers with a ready-made M' pass
    // nullptr and 0 here.
    h.absorb(msg, msglen);
    h.squeeze(mu, MU_BYTES);
}

// 0x00 || len(ctx) || ctx, the pure-mode prefix of M'.
size_t pure_prefix(uint8_t out[2 + MAX_CTX_BYTES], const uint8_t* ctx, size_t ctxlen) {
    out[0] = 0;
    // Callers have already limited ctxlen to 255, so the cast loses nothing. An empty context
    // still gives the two bytes 0, 0.
    out[1] = static_cast<uint8_t>(ctxlen);
    if (ctxlen) std::memcpy(out + 2, ctx, ctxlen);
    return 2 + ctxlen;
}

// A null pointer is accepted only for an empty input.
bool args_ok(const uint8_t* p, size_t len) { return p != nullptr || len == 0; }

// HintBitUnpack with every canonical-encoding check; false means reject.
bool unpack_hint(Poly h[K], const uint8_t y[OMEGA + K]) {
    for (int i = 0; i < K; ++i) std::memset(h[i].c, 0, sizeof h[i].c);
    unsigned idx = 0;
    for (int i = 0; i < K; ++i) {
        // The last K bytes are running totals. Totals 2, 2, 5, 5 give row 0 the positions at
        // indexes 0 and 1, row 2 those at 2 to 4, and rows 1 and 3 none.
        unsigned limit = y[OMEGA + i];
        // The upper limit also keeps idx inside the position area of y.
        if (limit < idx || limit > OMEGA) return false;
        unsigned first = idx;
        for (; idx < limit; ++idx) {
            // Positions must rise strictly within a row, which rules out duplicates and reordered
            // copies of one hint. The test against first stops the comparison from crossing into
            // the previous row.
            if (idx > first && y[idx - 1] >= y[idx]) return false;
            h[i].c[y[idx]] = 1;
        }
    }
    // Unused slots must be zero, or one hint would have several accepted encodings.
    for (unsigned i = idx; i < OMEGA; ++i)
        if (y[i] != 0) return false;
    return true;
}

// Holds the secret intermediates together so that one secure_wipe covers them. ext is split into
// rho (32 bytes), rhop (64) and the signing key (32).
struct KeygenState {
    uint8_t ext[2 * SEEDBYTES + CRHBYTES];
    Poly s1[L], s1hat[L], s2[K], t[K];
    int32_t t1[N];
};

// Slots are reused within an attempt: v holds the transformed mask and then z, and tmp holds c*s2,
// then c*t0, then the hint bits. buf is mu followed by the packed w1.
struct SignState {
    Poly s1[L], s2[K], t0[K];
    Poly y[L], v[L], w[K], w1[K], tmp[K], cp;
    uint8_t rhopp[CRHBYTES + 2];
    uint8_t buf[MU_BYTES + W1_BYTES];
};

}  // namespace

bool random_bytes(uint8_t* buf, size_t len) {
    while (len > 0) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from where it stopped.
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void keypair_from_seed(uint8_t pk[PK_BYTES], uint8_t sk[SK_BYTES], const uint8_t seed[SEED_BYTES]) {
    KeygenState st;
    Matrix a;
    {
        uint8_t in[SEED_BYTES + 2];
        std::memcpy(in, seed, SEED_BYTES);
        in[SEED_BYTES] = K;  // the k || l domain separator of the final standard
        in[SEED_BYTES + 1] = L;
        shake256(st.ext, sizeof st.ext, in, sizeof in);
        secure_wipe(in, sizeof in);
    }
    const uint8_t* rho = st.ext;
    const uint8_t* rhop = st.ext + SEEDBYTES;
    const uint8_t* key = st.ext + SEEDBYTES + CRHBYTES;

    expand_a(a, rho);
    expand_s(st.s1, st.s2, rhop);
    for (int j = 0; j < L; ++j) {
        // s1 itself stays untransformed because pack_eta needs its small coefficients later.
        st.s1hat[j] = st.s1[j];
        ntt(st.s1hat[j]);
    }
    matrix_mul(st.t, a, st.s1hat);

    std::memcpy(pk, rho, SEEDBYTES);
    std::memcpy(sk, rho, SEEDBYTES);
    std::memcpy(sk + SEEDBYTES, key, SEEDBYTES);
    for (int i = 0; i < K; ++i) {
        Poly& t = st.t[i];
        invntt(t);
        poly_add(t, t, st.s2[i]);
        poly_freeze(t);
        // Splits t into t1 * 2^13 + t0. For t = 13000, t1 is 2 and t0 is -3384, which is stored as
        // 4096 + 3384 = 7480 and so fits 13 unsigned bits.
        for (int n = 0; n < N; ++n) st.t1[n] = power2round(t.c[n], &t.c[n]);  // t keeps t0
        pack_bits<10>(pk + SEEDBYTES + i * POLYT1_BYTES, [&](int n) { return static_cast<uint32_t>(st.t1[n]); });
        pack_bits<13>(sk + SK_T0 + i * POLYT0_BYTES,
                      [&](int n) { return static_cast<uint32_t>((1 << (D - 1)) - t.c[n]); });
    }
    // tr hashes the whole public key, so this must follow the loop that packs every t1 row.
    shake256(sk + 2 * SEEDBYTES, TRBYTES, pk, PK_BYTES);
    for (int j = 0; j < L; ++j) pack_eta(sk + SK_S1 + j * POLYETA_BYTES, st.s1[j]);
    for (int i = 0; i < K; ++i) pack_eta(sk + SK_S2 + i * POLYETA_BYTES, st.s2[i]);
    secure_wipe(&st, sizeof st);
}

bool keypair(uint8_t* pk, uint8_t* sk) {
    if (!pk || !sk) return false;
    uint8_t seed[SEED_BYTES];
    if (!random_bytes(seed, sizeof seed)) return false;
    keypair_from_seed(pk, sk, seed);
    secure_wipe(seed, sizeof seed);
    return true;
}

bool sign_mu(uint8_t sig[SIG_BYTES], const uint8_t mu[MU_BYTES], const uint8_t sk[SK_BYTES],
             const uint8_t rnd[RND_BYTES]) {
    if (!sig || !mu || !sk || !rnd) return false;
    SignState st;
    Matrix a;

    uint32_t bad = 0;
    for (int j = 0; j < L; ++j) bad |= unpack_eta(st.s1[j], sk + SK_S1 + j * POLYETA_BYTES);
    for (int i = 0; i < K; ++i) bad |= unpack_eta(st.s2[i], sk + SK_S2 + i * POLYETA_BYTES);
    if (bad) {
        // Part of the key is already unpacked here, so the early exit wipes too.
        secure_wipe(&st, sizeof st);
        return false;
    }
    for (int i = 0; i < K; ++i)
        unpack_bits<13>(sk + SK_T0 + i * POLYT0_BYTES,
                        [&](int n, uint32_t v) { st.t0[i].c[n] = (1 << (D - 1)) - static_cast<int32_t>(v); });
    // The secret vectors are transformed once, before the loop, since every attempt multiplies by
    // them.
    for (int j = 0; j < L; ++j) ntt(st.s1[j]);
    for (int i = 0; i < K; ++i) {
        ntt(st.s2[i]);
        ntt(st.t0[i]);
    }
    expand_a(a, sk);

    // rho'' = H(K || rnd || mu, 64)
    {
        // The inner scope ends the hash object's life here, and its destructor clears the state
        // that absorbed the signing key.
        Shake256 h;
        h.absorb(sk + SEEDBYTES, SEEDBYTES);
        h.absorb(rnd, RND_BYTES);
        h.absorb(mu, MU_BYTES);
        h.squeeze(st.rhopp, CRHBYTES);
    }
    std::memcpy(st.buf, mu, MU_BYTES);

    // Attempt 0 uses counters 0 to 3, attempt 1 uses 4 to 7. Each continue below still advances
    // kappa, so no mask is used with two challenges, which would expose s1.
    for (uint32_t kappa = 0;; kappa += L) {
        for (int j = 0; j < L; ++j) {
            uint32_t ctr = kappa + j;  // two bytes, little-endian
            st.rhopp[CRHBYTES] = static_cast<uint8_t>(ctr);
            st.rhopp[CRHBYTES + 1] = static_cast<uint8_t>(ctr >> 8);
            expand_mask_poly(st.y[j], st.rhopp);
            // y is kept as drawn because z = y + c*s1 is added up outside the NTT domain.
            st.v[j] = st.y[j];
            ntt(st.v[j]);
        }
        matrix_mul(st.w, a, st.v);
        for (int i = 0; i < K; ++i) {
            invntt(st.w[i]);
            poly_freeze(st.w[i]);
            for (int n = 0; n < N; ++n) st.w1[i].c[n] = highbits(st.w[i].c[n]);
        }
        pack_w1(st.buf + MU_BYTES, st.w1);
        uint8_t* ctilde = sig;  // c~ goes straight to its place in the signature
        shake256(ctilde, CTILDE_BYTES, st.buf, sizeof st.buf);
        sample_in_ball(st.cp, ctilde, CTILDE_BYTES);
        ntt(st.cp);

        // z = y + c*s1 (kept in v)
        uint32_t reject = 0;
        for (int j = 0; j < L; ++j) {
            pointwise(st.v[j], st.cp, st.s1[j]);
            invntt(st.v[j]);
            poly_add(st.v[j], st.v[j], st.y[j]);
            poly_center(st.v[j]);
            // A z near the edge of the mask range would depend on s1, so such an attempt is thrown
            // away.
            reject |= poly_exceeds(st.v[j], GAMMA1 - BETA);
        }
        if (reject) continue;

        // r = w - c*s2 (kept in w); its low bits must stay clear of the edge.
        for (int i = 0; i < K; ++i) {
            pointwise(st.tmp[i], st.cp, st.s2[i]);
            invntt(st.tmp[i]);
            poly_sub(st.w[i], st.w[i], st.tmp[i]);
            poly_freeze(st.w[i]);
            for (int n = 0; n < N; ++n) {
                int32_t r0;
                // w1 now holds the high bits of r, the base for the hint comparison below.
                st.w1[i].c[n] = decompose(st.w[i].c[n], &r0);
                reject |= ge_mask(abs32(r0), GAMMA2 - BETA);
            }
        }
        if (reject) continue;

        // MakeHint(-c*t0, r + c*t0): does adding c*t0 move the high bits?
        int hints = 0;
        for (int i = 0; i < K; ++i) {
            Poly& ct0 = st.tmp[i];
            pointwise(ct0, st.cp, st.t0[i]);
            invntt(ct0);
            poly_center(ct0);
            reject |= poly_exceeds(ct0, GAMMA2);
            for (int n = 0; n < N; ++n) {
                int32_t moved = highbits(freeze(st.w[i].c[n] + ct0.c[n])) ^ st.w1[i].c[n];
                // The sign bit of moved | -moved is set exactly when moved is nonzero: 0 gives 0,
                // and 1 gives 1 | -1 = -1, hence 1.
                int32_t h = static_cast<int32_t>(static_cast<uint32_t>(moved | -moved) >> 31);
                ct0.c[n] = h;  // ct0 is done with; its slot now holds the hint
                hints += h;
            }
        }
        // The signature has room for OMEGA hint positions only.
        if (reject || hints > OMEGA) continue;

        for (int j = 0; j < L; ++j)
            pack_bits<18>(sig + SIG_Z + j * POLYZ_BYTES,
                          [&](int n) { return static_cast<uint32_t>(GAMMA1 - st.v[j].c[n]); });
        uint8_t* hp = sig + SIG_H;
        // The zero fill matters because unpack_hint rejects nonzero bytes in unused slots.
        std::memset(hp, 0, OMEGA + K);
        int idx = 0;
        // Hints at 3 and 200 in row 0 and 7 in row 2 are written as 3, 200, 7 with totals 2, 2, 3,
        // 3. Scanning n upwards gives the rising order unpack_hint demands.
        for (int i = 0; i < K; ++i) {
            for (int n = 0; n < N; ++n)
                if (st.tmp[i].c[n]) hp[idx++] = static_cast<uint8_t>(n);
            hp[OMEGA + i] = static_cast<uint8_t>(idx);
        }
        break;
    }
    secure_wipe(&st, sizeof st);
    return true;
}

bool sign_internal(uint8_t sig[SIG_BYTES], const uint8_t* mprime, size_t mprime_len, const uint8_t sk[SK_BYTES],
                   const uint8_t rnd[RND_BYTES]) {
    // sk is checked here because tr is read from it before sign_mu runs; sig and rnd are left to
    // the checks in sign_mu.
    if (!sk || !args_ok(mprime, mprime_len)) return false;
    uint8_t mu[MU_BYTES];
    compute_mu(mu, sk + 2 * SEEDBYTES, mprime, mprime_len, nullptr, 0);
    return sign_mu(sig, mu, sk, rnd);
}

bool sign(uint8_t sig[SIG_BYTES], const uint8_t* msg, size_t msglen, const uint8_t* ctx, size_t ctxlen,
          const uint8_t sk[SK_BYTES], const uint8_t rnd[RND_BYTES]) {
    if (!sk || ctxlen > MAX_CTX_BYTES || !args_ok(msg, msglen) || !args_ok(ctx, ctxlen)) return false;
    uint8_t pre[2 + MAX_CTX_BYTES];
    size_t prelen = pure_prefix(pre, ctx, ctxlen);
    uint8_t mu[MU_BYTES];
    compute_mu(mu, sk + 2 * SEEDBYTES, pre, prelen, msg, msglen);
    return sign_mu(sig, mu, sk, rnd);
}

bool sign_hedged(uint8_t sig[SIG_BYTES], const uint8_t* msg, size_t msglen, const uint8_t* ctx, size_t ctxlen,
                 const uint8_t sk[SK_BYTES]) {
    uint8_t rnd[RND_BYTES];
    if (!random_bytes(rnd, sizeof rnd)) return false;
    bool ok = sign(sig, msg, msglen, ctx, ctxlen, sk, rnd);
    secure_wipe(rnd, sizeof rnd);
    return ok;
}

namespace {

bool verify_core(const uint8_t* sig, const uint8_t* pre, size_t prelen, const uint8_t* msg, size_t msglen,
                 const uint8_t* pk) {
    Poly h[K], z[L], w[K], t1[K], cp;
    Matrix a;
    if (!unpack_hint(h, sig + SIG_H)) return false;
    uint32_t bad = 0;
    for (int j = 0; j < L; ++j) {
        unpack_bits<18>(sig + SIG_Z + j * POLYZ_BYTES,
                        [&](int n, uint32_t v) { z[j].c[n] = GAMMA1 - static_cast<int32_t>(v); });
        // The same bound the signer enforced, tested before z is transformed and its coefficients
        // stop being small.
        bad |= poly_exceeds(z[j], GAMMA1 - BETA);
    }
    if (bad) return false;

    uint8_t buf[MU_BYTES + W1_BYTES];
    {
        uint8_t tr[TRBYTES];
        shake256(tr, TRBYTES, pk, PK_BYTES);
        // mu is written straight to the front of buf, and the packed w1 follows it for the final
        // hash.
        compute_mu(buf, tr, pre, prelen, msg, msglen);
    }
    expand_a(a, pk);
    sample_in_ball(cp, sig, CTILDE_BYTES);
    ntt(cp);
    for (int j = 0; j < L; ++j) ntt(z[j]);
    matrix_mul(w, a, z);
    for (int i = 0; i < K; ++i) {
        unpack_bits<10>(pk + SEEDBYTES + i * POLYT1_BYTES,
                        [&](int n, uint32_t v) { t1[i].c[n] = static_cast<int32_t>(v << D); });
        ntt(t1[i]);
        pointwise(t1[i], cp, t1[i]);
        // A*z - c*t1*2^13 equals the signer's r + c*t0. use_hint then corrects the high bits that
        // c*t0 moved, which gives back the w1 the signer hashed.
        poly_sub(w[i], w[i], t1[i]);
        invntt(w[i]);
        poly_freeze(w[i]);
        for (int n = 0; n < N; ++n) w[i].c[n] = use_hint(w[i].c[n], h[i].c[n]);
    }
    pack_w1(buf + MU_BYTES, w);
    uint8_t ctilde[CTILDE_BYTES];
    shake256(ctilde, CTILDE_BYTES, buf, sizeof buf);
    uint8_t diff = 0;
    for (size_t i = 0; i < CTILDE_BYTES; ++i) diff |= static_cast<uint8_t>(ctilde[i] ^ sig[i]);
    return diff == 0;
}

// verify_core reads at fixed offsets without further length checks, so exact sizes are required
// here.
bool lengths_ok(const uint8_t* sig, size_t siglen, const uint8_t* pk, size_t pklen) {
    return sig && pk && siglen == SIG_BYTES && pklen == PK_BYTES;
}

}  // namespace

bool verify_internal(const uint8_t* sig, size_t siglen, const uint8_t* mprime, size_t mprime_len, const uint8_t* pk,
                     size_t pklen) {
    if (!lengths_ok(sig, siglen, pk, pklen) || !args_ok(mprime, mprime_len)) return false;
    return verify_core(sig, mprime, mprime_len, nullptr, 0, pk);
}

bool verify(const uint8_t* sig, size_t siglen, const uint8_t* msg, size_t msglen, const uint8_t* ctx, size_t ctxlen,
            const uint8_t* pk, size_t pklen) {
    if (!lengths_ok(sig, siglen, pk, pklen) || ctxlen > MAX_CTX_BYTES || !args_ok(msg, msglen) || !args_ok(ctx, ctxlen))
        return false;
    uint8_t pre[2 + MAX_CTX_BYTES];
    size_t prelen = pure_prefix(pre, ctx, ctxlen);
    return verify_core(sig, pre, prelen, msg, msglen, pk);
}

}  // namespace zut::pq
