/*
 * Offers ML-DSA-44 through a C interface that forwards to zut::pq with an empty context.
 * OQS_SIG_new hands out a tagged handle that the keypair, sign and verify calls check first; it
 * holds no key material. Failures come back as a null handle or ERR.
 */
#include "pq/oqs_api.h"

#include <cstring>
#include <new>

#include "pq/mldsa44.h"

#define ZUT_EXPORT __attribute__((visibility("default")))

struct OQS_SIG {
    uint32_t magic;
};

namespace {
constexpr uint32_t MAGIC = 0x4d4c4434;  // "MLD4": catches stray or freed handles
constexpr OQS_STATUS OK = 0;
constexpr OQS_STATUS ERR = -1;

bool valid(const OQS_SIG* s) { return s != nullptr && s->magic == MAGIC; }
}  // namespace

extern "C" {

ZUT_EXPORT OQS_SIG* OQS_SIG_new(const char* method_name) {
    if (method_name == nullptr || std::strcmp(method_name, "ML-DSA-44") != 0) return nullptr;
    // The nothrow form turns a failed allocation into a null return, so no exception crosses the C
    // boundary.
    OQS_SIG* s = new (std::nothrow) OQS_SIG;
    if (s) s->magic = MAGIC;
    return s;
}

ZUT_EXPORT OQS_STATUS OQS_SIG_keypair(const OQS_SIG* sig, uint8_t* public_key, uint8_t* secret_key) {
    if (!valid(sig)) return ERR;
    return zut::pq::keypair(public_key, secret_key) ? OK : ERR;
}

ZUT_EXPORT OQS_STATUS OQS_SIG_sign(const OQS_SIG* sig, uint8_t* signature, size_t* signature_len,
                                   const uint8_t* message, size_t message_len, const uint8_t* secret_key) {
    if (!valid(sig) || signature == nullptr || signature_len == nullptr) return ERR;
    // signature_len is written only after success; sign_hedged itself rejects a null key or a null
    // message with nonzero length.
    if (!zut::pq::sign_hedged(signature, message, message_len, nullptr, 0, secret_key)) return ERR;
    *signature_len = zut::pq::SIG_BYTES;
    return OK;
}

ZUT_EXPORT OQS_STATUS OQS_SIG_verify(const OQS_SIG* sig, const uint8_t* message, size_t message_len,
                                     const uint8_t* signature, size_t signature_len, const uint8_t* public_key) {
    if (!valid(sig)) return ERR;
    // The caller gives no key length, so public_key must point to PK_BYTES readable bytes.
    return zut::pq::verify(signature, signature_len, message, message_len, nullptr, 0, public_key, zut::pq::PK_BYTES)
               ? OK
               : ERR;
}

ZUT_EXPORT void OQS_SIG_free(OQS_SIG* sig) {
    if (sig == nullptr) return;
    sig->magic = 0;
    delete sig;
}

}  // extern "C"
