// What bitcoind's default configuration relays, beyond what consensus allows: the standard
// transaction rules, and the finality and relative lock-time rules measured against the next
// block. Plain functions over a transaction; the chain supplies heights and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transaction.h"

namespace zut::devnet {

// bitcoind's defaults.
inline constexpr int64_t MAX_STANDARD_TX_WEIGHT = 400'000;
inline constexpr size_t MAX_STANDARD_SCRIPTSIG_SIZE = 1650;
inline constexpr size_t MAX_OP_RETURN_RELAY = 83;  // the whole script, OP_RETURN included
inline constexpr int64_t DUST_RELAY_FEE = 3000;    // base units per 1000 virtual bytes
inline constexpr uint32_t LOCKTIME_THRESHOLD = 500'000'000;
inline constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;
inline constexpr uint32_t SEQUENCE_DISABLE_FLAG = 1u << 31;
inline constexpr uint32_t SEQUENCE_TYPE_FLAG = 1u << 22;
inline constexpr uint32_t SEQUENCE_MASK = 0x0000ffff;
inline constexpr int SEQUENCE_GRANULARITY = 9;  // time locks count in units of 512 seconds

// A policy refusal: bitcoind's short reason ("dust", "scriptpubkey", ...), always RPC code -26.
struct PolicyFailure {
  std::string reason;
  std::string detail;
};

// The first standard rule `tx` breaks, in bitcoind's order: version, weight, input scripts,
// output scripts, OP_RETURN count, dust. `weight` is the transaction's BIP141 weight.
std::optional<PolicyFailure> standard_failure(const Transaction& tx, int64_t weight);

// The smallest value an output of `script` may hold: what spending it would cost at
// DUST_RELAY_FEE. A p2pq output is charged its real spend: an ML-DSA-44 signature and key in the
// witness. 0 for an unspendable (OP_RETURN) output.
int64_t dust_threshold(ByteView script);

// IsFinalTx: whether `tx` may be in a block of `height` whose median time past is `mtp`.
bool is_final(const Transaction& tx, int height, int64_t mtp);

// BIP68 for one input of a version-2 transaction: the height and the median time past that
// must be passed (strictly less than the next block's height and the tip's median time past).
// `coin_height` is the height of the spent coin's block (the next block's for a mempool coin),
// `coin_mtp` the median time past of the block before it. -1 where the input sets no lock.
struct SequenceLock {
  int64_t height = -1;
  int64_t time = -1;
};
SequenceLock sequence_lock(uint32_t tx_version, uint32_t sequence, int coin_height, int64_t coin_mtp);

}  // namespace zut::devnet
