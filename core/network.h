// Server connection: scripthashes, the Electrum client and the network manager.
#pragma once

#include <string>

#include "core/common.h"

namespace zut {

// The server's key for an output script: SHA-256 of the script, bytes reversed, lower-case hex.
std::string script_to_scripthash(ByteView script);

}  // namespace zut
