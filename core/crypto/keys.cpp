
/*
 * Creates secp256k1 private keys, derives their public keys and converts them to and from WIF
 * text. The curve operations share one context, built on first use under the language's
 * thread-safe static initialization.
 */
#include "core/crypto.h"
#include "core/crypto/secp.h"

namespace zut {

namespace detail {
const secp256k1_context* secp_ctx() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    random_bytes(seed);
    // Blinding against side channels; a failure leaves the context usable, only unblinded.
    if (!secp256k1_context_randomize(c, seed)) {
    }
    return c;
  }();
  return ctx;
}
}  // namespace detail

Bytes generate_private_key() {
  Bytes key(32);
  // Zero and values at or above the curve order are not valid keys, so drawing repeats until the
  // library accepts one.
  do random_bytes(key);
  while (!secp256k1_ec_seckey_verify(detail::secp_ctx(), key.data()));
  return key;
}

Bytes privkey_to_pubkey(ByteView privkey, bool compressed) {
  secp256k1_pubkey pub;
  if (privkey.size() != 32 || !secp256k1_ec_pubkey_create(detail::secp_ctx(), &pub, privkey.data()))
    throw InvalidValue("Invalid private key");
  Bytes out(compressed ? 33 : 65);
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(detail::secp_ctx(), out.data(), &len, &pub,
                                compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
  return out;
}

std::string privkey_to_wif(ByteView privkey, bool compressed, const NetworkParams& network) {
  Bytes data(privkey.begin(), privkey.end());
  if (compressed) data.push_back(0x01);
  return base58check_encode(network.wif_prefix, data);
}

std::pair<Bytes, bool> wif_to_privkey(std::string_view text) {
  auto [version, data] = base58check_decode(text);
  (void)version;
  // The trailing 0x01 marks a key whose public key is compressed: 32 + 1 = 33 bytes. Other
  // payloads are returned as they are, so the key length is first checked in privkey_to_pubkey.
  if (data.size() == 33 && data.back() == 0x01) return {Bytes(data.begin(), data.end() - 1), true};
  return {std::move(data), false};
}

}  // namespace zut
