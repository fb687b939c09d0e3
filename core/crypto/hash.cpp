/*
 * Computes digests, HMAC, scrypt and random bytes through OpenSSL, turning a reported failure into
 * InternalError. The digest methods are fetched during static initialization and then shared by
 * all calls, so static initializers in other files must not hash: their order relative to these is
 * unspecified.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "core/crypto.h"

namespace zut {

namespace {

// Explicitly fetched once: implicit fetches cost a lookup on every call in OpenSSL 3.
const EVP_MD* md(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) throw InternalError(std::string("OpenSSL has no ") + name);
  return m;
}

Bytes digest(const EVP_MD* type, ByteView data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(type)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, type, nullptr) != 1) throw InternalError("Digest failed");
  return out;
}

// A throw here happens before main can catch it, so an OpenSSL without RIPEMD160 ends the program
// at start-up.
const EVP_MD* SHA256_MD = md("SHA256");
const EVP_MD* RIPEMD160_MD = md("RIPEMD160");
const EVP_MD* SHA512_MD = md("SHA512");

}  // namespace

Bytes sha256(ByteView data) { return digest(SHA256_MD, data); }

Bytes dsha256(ByteView data) { return sha256(sha256(data)); }

Bytes hash160(ByteView data) { return digest(RIPEMD160_MD, sha256(data)); }

// The input serves as both password and salt. N = 1024, r = 1 needs about 128 KiB, so the 0, which
// selects OpenSSL's default memory cap, is enough.
Bytes scrypt_hash(ByteView data) {
  Bytes out(32);
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(data.data()), data.size(), data.data(), data.size(), 1024, 1, 1, 0,
                     out.data(), out.size()) != 1)
    throw InternalError("scrypt failed");
  return out;
}

Bytes hmac_sha512(ByteView key, ByteView data) {
  Bytes out(64);
  unsigned int len = 0;
  if (!HMAC(SHA512_MD, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    throw InternalError("HMAC-SHA512 failed");
  return out;
}

void random_bytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw InternalError("The system's random source failed");
}

}  // namespace zut
