// The blocks of the local network: headers with both proofs of work, coinbases, the reward
// rule, and the blocks every chain starts with. Plain functions; the chain (chain.h) keeps them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/amount.h"
#include "core/common.h"

namespace zut::devnet {

inline constexpr int64_t BLOCK_SUBSIDY = 50 * COIN;
inline constexpr int64_t FAUCET_SUPPLY = 10'000'000 * COIN;
// Time stamps of the blocks that exist from the start: one a minute from this moment on.
inline constexpr uint32_t BASE_TIME = 1'600'000'000;
// Regtest's easiest target: about every second hash meets it, under each hash function.
inline constexpr uint32_t BITS = 0x207fffff;
inline constexpr uint32_t BLOCK_VERSION = 0x20000000;

// What the coinbase of block `height` may claim besides the fees: block 1 holds the faucet's
// coins, every other block the subsidy.
int64_t block_reward(int height);

// True when `hash` (32 bytes in internal order, read as a little-endian number) is at most the
// target that `bits` encodes in Bitcoin's compact form; false for a negative, zero or
// overflowing target.
bool meets_target(ByteView hash, uint32_t bits);
// True when the 80-byte header meets its own target under double SHA-256 and under
// scrypt_hash: clients of either kind accept it.
bool header_meets_target(ByteView header);

// An 80-byte header of this network's version and bits.
Bytes block_header(ByteView prev_hash, ByteView merkle_root, uint32_t time, uint32_t nonce);
uint32_t header_nonce(ByteView header);
// Sets the header's nonce to the first one from `first` on that meets both targets and returns
// it. The cheap double SHA-256 goes first, so scrypt runs on about every second nonce only.
uint32_t find_nonce(Bytes& header, uint32_t first = 0);

// The input script a coinbase of `height` starts with: the height as BIP34 pushes it.
Bytes height_push(int height);
// A coinbase (one null input, one output) of block `height` paying `value` to `script`.
Bytes coinbase_raw(int height, ByteView script, int64_t value);
// The coinbase of base block `height`: the faucet's coins in block 1, elsewhere nothing, to an
// unspendable output.
Bytes base_coinbase(int height);
// The header of base block `height` after the block whose hash is `prev_hash`.
Bytes base_header(int height, ByteView prev_hash, uint32_t nonce);

// The faucet's key and script (p2wpkh).
const Bytes& faucet_key();
const Bytes& faucet_script();

// The shipped nonces of the base chain (devnet/base_nonces.bin, made by zut-devnet-nonces):
// the number of heights it covers, and the nonce of one of them; nullopt beyond the table or
// where the table holds the escape, a nonce of 255 or more, to be searched.
int nonce_table_heights();
std::optional<uint32_t> table_nonce(int height);
inline constexpr uint8_t NONCE_ESCAPE = 0xff;

}  // namespace zut::devnet
