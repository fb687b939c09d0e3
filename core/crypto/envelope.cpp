// The password envelope of the wallet file: scrypt for the key, AES-256-GCM with a 16-byte nonce.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/crypto.h"

namespace zut {

namespace {

constexpr size_t SALT_SIZE = 32;
constexpr size_t NONCE_SIZE = 16;
constexpr size_t TAG_SIZE = 16;
constexpr size_t KEY_SIZE = 32;

// Wipes the key when it goes out of scope.
struct Key {
  uint8_t bytes[KEY_SIZE];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void derive_key(std::string_view password, ByteView salt, const ScryptParams& sp, Key& key) {
  // OpenSSL's default memory cap (32 MiB) is below what N=2^16, r=8 needs (128·r·N plus slack).
  const uint64_t maxmem = 128 * sp.r * sp.N + 16 * 1024 * 1024;
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), sp.N, sp.r, sp.p,
                     maxmem, key.bytes, KEY_SIZE) != 1)
    throw InternalError("scrypt failed");
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx gcm_context(const Key& key, ByteView nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The nonce length must be set before key and nonce, or GCM assumes 12 bytes.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce.data(), encrypt) != 1)
    throw InternalError("AES-256-GCM setup failed");
  return ctx;
}

}  // namespace

Bytes encrypt_data(ByteView data, std::string_view password, int version) {
  auto params = SCRYPT_PARAMS.find(version);
  if (params == SCRYPT_PARAMS.end())
    throw InvalidValue("Unknown key-derivation version: " + std::to_string(version));
  Bytes out(ENVELOPE_OVERHEAD + data.size());
  std::span<uint8_t> salt(out.data(), SALT_SIZE);
  std::span<uint8_t> nonce(out.data() + SALT_SIZE, NONCE_SIZE);
  uint8_t* tag = out.data() + SALT_SIZE + NONCE_SIZE;
  uint8_t* ct = out.data() + ENVELOPE_OVERHEAD;
  random_bytes(salt);
  random_bytes(nonce);
  Key key;
  derive_key(password, salt, params->second, key);
  CipherCtx ctx = gcm_context(key, nonce, true);
  int len = 0;
  if ((!data.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct, &len, data.data(), static_cast<int>(data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1)
    throw InternalError("AES-256-GCM encryption failed");
  return out;
}

Bytes decrypt_data(ByteView encrypted, std::string_view password, int version) {
  // Deliberately one message for every cause: the caller must not learn which part failed.
  const InvalidValue failure("Decryption failed");
  if (encrypted.size() < ENVELOPE_OVERHEAD) throw failure;
  auto params = SCRYPT_PARAMS.find(version);
  if (params == SCRYPT_PARAMS.end()) params = SCRYPT_PARAMS.find(CURRENT_WALLET_VERSION);
  ByteView salt = encrypted.subspan(0, SALT_SIZE);
  ByteView nonce = encrypted.subspan(SALT_SIZE, NONCE_SIZE);
  ByteView tag = encrypted.subspan(SALT_SIZE + NONCE_SIZE, TAG_SIZE);
  ByteView ct = encrypted.subspan(ENVELOPE_OVERHEAD);
  Key key;
  derive_key(password, salt, params->second, key);
  CipherCtx ctx = gcm_context(key, nonce, false);
  Bytes plain(ct.size());
  int len = 0;
  if (!ct.empty() &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct.data(), static_cast<int>(ct.size())) != 1)
    throw failure;
  Bytes tag_copy(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw failure;
  }
  return plain;
}

}  // namespace zut
