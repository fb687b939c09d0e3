// The C entry points libzut_mldsa44.so exports. They follow liboqs's
// signature calls so the wallet's loader can take either library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int OQS_STATUS;  // 0 success, -1 error
typedef struct OQS_SIG OQS_SIG;

// Non-null only for "ML-DSA-44".
OQS_SIG* OQS_SIG_new(const char* method_name);
OQS_STATUS OQS_SIG_keypair(const OQS_SIG* sig, uint8_t* public_key, uint8_t* secret_key);
// Hedged, empty context; *signature_len becomes 2420.
OQS_STATUS OQS_SIG_sign(const OQS_SIG* sig, uint8_t* signature, size_t* signature_len, const uint8_t* message,
                        size_t message_len, const uint8_t* secret_key);
OQS_STATUS OQS_SIG_verify(const OQS_SIG* sig, const uint8_t* message, size_t message_len, const uint8_t* signature,
                          size_t signature_len, const uint8_t* public_key);
void OQS_SIG_free(OQS_SIG* sig);

#ifdef __cplusplus
}
#endif
