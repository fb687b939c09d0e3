// The one libsecp256k1 context of the process.
#pragma once

#include <secp256k1.h>

namespace zut::detail {
// Created and randomized on first use; libsecp256k1 allows concurrent use of a const context.
const secp256k1_context* secp_ctx();
}  // namespace zut::detail
