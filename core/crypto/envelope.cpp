// The password envelope of the wallet file: scrypt for the key, AES-256-GCM with a 16-byte nonce.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/crypto.h"

namespace zut {

namespace {

// An envelope is stored as salt, nonce, tag, ciphertext, so the ciphertext begins at 32 + 16 + 16
// = 64. ENVELOPE_OVERHEAD has to equal that sum, because _envelope_open cuts the data with it;
// changing a size here makes existing envelopes unreadable.
constexpr size_t SALT_SIZE = 32;
constexpr size_t NONCE_SIZE = 16;
constexpr size_t TAG_SIZE = 16;

// Wipes a secret when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL receives the key as a bare pointer and reads 32 bytes from it, so the length is checked
// before the context is made. The smart pointer frees the context when a setup step throws.
CipherCtx gcm_context(ByteView key, ByteView nonce, bool encrypt) {
  if (key.size() != 32 || nonce.empty()) throw InvalidValue("AES-256-GCM needs a 32-byte key and a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The nonce length must be set before key and nonce, or GCM assumes 12 bytes.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1)
    throw InternalError("AES-256-GCM setup failed");
  return ctx;
}

}  // namespace

// For N = 65536, r = 8, p = 1 the cap comes to 64 MiB for the main table, 1 KiB for the blocks and
// 16 MiB of slack. The caller has to wipe the returned key; encrypt_data and decrypt_data hold it
// in Wiped for that.
Bytes _envelope_scrypt(std::string_view password, ByteView salt, const ScryptParams& sp, size_t dklen) {
  // OpenSSL's default memory cap (32 MiB) is below what N=2^16, r=8 needs (128·r·N plus slack).
  const uint64_t maxmem = 128 * sp.r * sp.N + 128 * sp.r * sp.p + 16 * 1024 * 1024;
  Bytes key(dklen);
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), sp.N, sp.r, sp.p, maxmem, key.data(),
                     key.size()) != 1)
    throw InternalError("scrypt failed");
  return key;
}

std::pair<Bytes, Bytes> _aes256gcm_encrypt(ByteView key, ByteView nonce, ByteView plain) {
  CipherCtx ctx = gcm_context(key, nonce, true);
  Bytes ct(plain.size()), tag(TAG_SIZE);
  int len = 0;
  // GCM keeps the length, so the ciphertext is as long as the plaintext and the final step adds no
  // bytes. Empty input skips the update and still gets a tag. The tag can be read only after the
  // final step.
  if ((!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) != 1)
    throw InternalError("AES-256-GCM encryption failed");
  return {std::move(ct), std::move(tag)};
}

Bytes _aes256gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag) {
  const InvalidValue failure("Decryption failed");
  if (tag.size() != TAG_SIZE) throw failure;
  CipherCtx ctx = gcm_context(key, nonce, false);
  Bytes plain(ciphertext.size());
  // The control call takes a non-const pointer, so the tag is handed over as a copy.
  Bytes tag_copy(tag.begin(), tag.end());
  int len = 0;
  // The tag has to be set before the final step, which is where OpenSSL compares it; until then
  // the decrypted bytes are unverified.
  bool ok = (ciphertext.empty() || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(),
                                                     static_cast<int>(ciphertext.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag_copy.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
  if (!ok) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw failure;
  }
  return plain;
}

Bytes encrypt_data(ByteView data, std::string_view password, int version) {
  auto params = SCRYPT_PARAMS.find(version);
  if (params == SCRYPT_PARAMS.end()) throw InvalidValue("Unknown key-derivation version: " + std::to_string(version));
  Bytes salt(SALT_SIZE), nonce(NONCE_SIZE);
  // A fresh salt gives a new key for each call, so encrypting the same data twice under one
  // password yields different envelopes.
  random_bytes(salt);
  random_bytes(nonce);
  Wiped key{_envelope_scrypt(password, salt, params->second)};
  auto [ct, tag] = _aes256gcm_encrypt(key.bytes, nonce, data);
  Bytes out;
  out.reserve(ENVELOPE_OVERHEAD + ct.size());
  for (const Bytes* part : {&salt, &nonce, &tag, &ct}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Bytes decrypt_data(ByteView encrypted, std::string_view password, int version) {
  // One message for every cause: the caller learns nothing about which part failed.
  if (encrypted.size() < ENVELOPE_OVERHEAD) throw InvalidValue("Decryption failed");
  auto params = SCRYPT_PARAMS.find(version);
  // An unlisted version is tried with the current parameters, unlike in encrypt_data, which
  // rejects it. CURRENT_WALLET_VERSION must therefore be in the table.
  if (params == SCRYPT_PARAMS.end()) params = SCRYPT_PARAMS.find(CURRENT_WALLET_VERSION);
  Wiped key{_envelope_scrypt(password, encrypted.subspan(0, SALT_SIZE), params->second)};
  return _envelope_open(key.bytes, encrypted);
}

// Takes a key that is already derived, which spares a caller holding one the scrypt run. The size
// is tested here too, since subspan past the end is undefined. Of a 100-byte envelope, bytes 32 to
// 47 are the nonce, 48 to 63 the tag and 64 to 99 the ciphertext.
Bytes _envelope_open(ByteView key, ByteView encrypted) {
  if (encrypted.size() < ENVELOPE_OVERHEAD) throw InvalidValue("Decryption failed");
  return _aes256gcm_decrypt(key, encrypted.subspan(SALT_SIZE, NONCE_SIZE), encrypted.subspan(ENVELOPE_OVERHEAD),
                            encrypted.subspan(SALT_SIZE + NONCE_SIZE, TAG_SIZE));
}

}  // namespace zut
