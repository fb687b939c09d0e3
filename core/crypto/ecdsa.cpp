/*
 * Signs and verifies 32-byte digests with libsecp256k1, through the context that
 * detail::secp_ctx() supplies.
 */
#include "core/crypto.h"
#include "core/crypto/secp.h"

namespace zut {

Bytes sign_transaction(ByteView tx_hash, ByteView privkey) {
  if (tx_hash.size() != 32) throw InvalidValue("Signature hash must be 32 bytes");
  // The library reads 32 bytes through a bare pointer, so the length must be checked first.
  if (privkey.size() != 32) throw InvalidValue("Invalid private key");
  secp256k1_ecdsa_signature sig;
  // A null nonce function is RFC 6979; libsecp256k1 always produces low-S.
  if (!secp256k1_ecdsa_sign(detail::secp_ctx(), &sig, tx_hash.data(), privkey.data(), nullptr, nullptr))
    throw InvalidValue("Invalid private key");
  Bytes der(73);
  // Passed in as the room for the DER form and set to the length used; the spare byte takes the
  // hash type.
  size_t len = 72;
  secp256k1_ecdsa_signature_serialize_der(detail::secp_ctx(), der.data(), &len, &sig);
  der[len] = 0x01;  // SIGHASH_ALL
  der.resize(len + 1);
  return der;
}

bool verify_signature(ByteView sig, ByteView tx_hash, ByteView pubkey) {
  // An empty sig would make sig.size() - 1 wrap. The hash-type byte is cut off without being
  // compared.
  if (sig.empty() || pubkey.empty() || tx_hash.size() != 32) return false;
  secp256k1_pubkey pub;
  secp256k1_ecdsa_signature s;
  const secp256k1_context* ctx = detail::secp_ctx();
  return secp256k1_ec_pubkey_parse(ctx, &pub, pubkey.data(), pubkey.size()) &&
         secp256k1_ecdsa_signature_parse_der(ctx, &s, sig.data(), sig.size() - 1) &&
         secp256k1_ecdsa_verify(ctx, &s, tx_hash.data(), &pub);
}

}  // namespace zut
