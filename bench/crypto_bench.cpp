/*
 * Times key derivation, address encoding and decoding, and ECDSA signing and verifying, one
 * operation per loop pass. Inputs are prepared before the timed loop, so a figure covers only the
 * operation itself. Results go through DoNotOptimize, without which the compiler could drop the
 * work. The ECDSA pairs share one key and digest, which makes their times comparable.
 */
#include <benchmark/benchmark.h>

#include "core/crypto.h"
#include "tests/support/phrases.h"

using namespace zut;

namespace {

// Built on the first call and kept; callers fetch it before their loop, so making the seed is
// never timed.
const HDKey& master() {
  static const HDKey m = HDKey::from_seed(mnemonic_to_seed(zut::test::PHRASE));
  return m;
}

void BM_Bip32Child(benchmark::State& st) {
  const HDKey& m = master();
  // The mask keeps the index below 2^31, so every child is a non-hardened one; after 0x7fffffff it
  // starts again at 0.
  uint32_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(m.child(i++ & 0x7fffffff));
}
BENCHMARK(BM_Bip32Child);

void BM_AddressAtFiveLevelPath(benchmark::State& st) {
  const HDKey& m = master();
  // Each pass walks from the master again: three hardened steps, then 0 and 7, then the encoding.
  for (auto _ : st) benchmark::DoNotOptimize(pubkey_to_p2wpkh_address(m.derive("m/84'/60'/0'/0/7").pubkey));
}
BENCHMARK(BM_AddressAtFiveLevelPath);

void BM_Encode(benchmark::State& st) {
  const Bytes pub = master().pubkey;
  const Bytes pq(1312, 5);
  for (auto _ : st) {
    switch (st.range(0)) {
      case 0: benchmark::DoNotOptimize(pubkey_to_p2pkh_address(pub)); break;
      case 1: benchmark::DoNotOptimize(pubkey_to_p2wpkh_address(pub)); break;
      default: benchmark::DoNotOptimize(pubkey_to_pq_address(pq)); break;
    }
  }
  // The argument that picks the encoder is also cast to AddressKind, so the case order must follow
  // the enumerators or labels name the wrong kind.
  st.SetLabel(std::string(kind_name(static_cast<AddressKind>(st.range(0)))));
}
BENCHMARK(BM_Encode)->DenseRange(0, 2);

void BM_Decode(benchmark::State& st) {
  const Bytes pub = master().pubkey;
  const std::string addr = st.range(0) == 0   ? pubkey_to_p2pkh_address(pub)
                           : st.range(0) == 1 ? pubkey_to_p2wpkh_address(pub)
                                              : pubkey_to_pq_address(Bytes(1312, 5));
  for (auto _ : st) benchmark::DoNotOptimize(address_to_script(addr));
  st.SetLabel(std::string(kind_name(static_cast<AddressKind>(st.range(0)))));
}
BENCHMARK(BM_Decode)->DenseRange(0, 2);

}  // namespace

// ECDSA through the wallet's API against bare libsecp256k1 calls doing the same work.
#include <secp256k1.h>

namespace {

const Bytes BENCH_KEY = from_hex("bbc27228ddcb9209d7fd6f36b02f7dfa6252af40bb2f1cbc7a557da8027ff866");
const Bytes BENCH_DIGEST(32, 0x42);

void BM_EcdsaSign(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(sign_transaction(BENCH_DIGEST, BENCH_KEY));
}
BENCHMARK(BM_EcdsaSign);

void BM_EcdsaVerify(benchmark::State& st) {
  Bytes sig = sign_transaction(BENCH_DIGEST, BENCH_KEY), pub = privkey_to_pubkey(BENCH_KEY);
  for (auto _ : st) benchmark::DoNotOptimize(verify_signature(sig, BENCH_DIGEST, pub));
}
BENCHMARK(BM_EcdsaVerify);

secp256k1_context* bare_ctx() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

void BM_BareSecpSign(benchmark::State& st) {
  for (auto _ : st) {
    secp256k1_ecdsa_signature sig;
    unsigned char der[72];
    // Set anew each pass: the serializer reads it as the buffer's capacity and overwrites it with
    // the length written.
    size_t len = sizeof der;
    secp256k1_ecdsa_sign(bare_ctx(), &sig, BENCH_DIGEST.data(), BENCH_KEY.data(), nullptr, nullptr);
    secp256k1_ecdsa_signature_serialize_der(bare_ctx(), der, &len, &sig);
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_BareSecpSign);

void BM_BareSecpVerify(benchmark::State& st) {
  Bytes der = sign_transaction(BENCH_DIGEST, BENCH_KEY), pub = privkey_to_pubkey(BENCH_KEY);
  for (auto _ : st) {
    secp256k1_pubkey p;
    secp256k1_ecdsa_signature s;
    // Parsing is timed too, as verify_signature also starts from bytes. The last byte of the
    // wallet's signature is left out because it follows the DER part.
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_parse(bare_ctx(), &p, pub.data(), pub.size()) &&
                             secp256k1_ecdsa_signature_parse_der(bare_ctx(), &s, der.data(), der.size() - 1) &&
                             secp256k1_ecdsa_verify(bare_ctx(), &s, BENCH_DIGEST.data(), &p));
  }
}
BENCHMARK(BM_BareSecpVerify);

}  // namespace
