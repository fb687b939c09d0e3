/*
 * Hashes a script with SHA-256 and returns the digest byte-reversed, as hex.
 */
#include <algorithm>

#include "core/crypto.h"
#include "core/network.h"

namespace zut {

std::string script_to_scripthash(ByteView script) {
  Bytes h = sha256(script);
  std::reverse(h.begin(), h.end());
  return to_hex(h);
}

}  // namespace zut
