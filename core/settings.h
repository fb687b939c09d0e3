// Network settings fixed in the program (nothing is read at run time).
#pragma once

#include <cstdint>

namespace zut::settings {

// Genesis block hash of the ZUT chain; a server that names another one is refused.
inline constexpr const char* GENESIS_HASH = "00000a3b1e5c1b6f1a2d9e7e4c8b3f0d6a5c2e9b7f1d3a6c8e0b2d4f6a8c0e2b";

// Genesis block hash of the local network that zut-devnet runs (its block 0).
inline constexpr const char* DEVNET_GENESIS_HASH = "617f360de84f9c1591a65832352d8f3819b415d9bd702f5e3786657c90b5af25";

// The two built-in Electrum servers, tried in turn: the coin's public main-network server and
// a server on the user's own machine. Both plain TCP.
inline constexpr const char* MAIN_SERVER_HOST = "electrum.zutcoin.org";
inline constexpr const char* LOCAL_SERVER_HOST = "127.0.0.1";
inline constexpr uint16_t SERVER_PORT = 50001;

// The block explorer's domain; a transaction's page is https://{network}.{domain}/tx/{txid}.
inline constexpr const char* EXPLORER_DOMAIN = "explorer.zutcoin.org";

}  // namespace zut::settings
