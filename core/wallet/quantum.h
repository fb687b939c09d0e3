// Which coins a quantum attacker could take. Spending from a legacy or SegWit address puts its
// public key on chain, and from the key an attacker with a large enough quantum computer could
// derive the private key; a post-quantum address is safe either way.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/transaction.h"
#include "core/wallet.h"

namespace zut {

class WalletHistory;

struct QuantumReport {
  int64_t safe = 0;     // post-quantum coins
  int64_t hidden = 0;   // legacy and SegWit coins whose key was never revealed
  int64_t exposed = 0;  // legacy and SegWit coins whose address has spent before
  // Legacy and SegWit wallet addresses that revealed their key, in book order.
  std::vector<std::string> exposed_addresses;
  bool operator==(const QuantumReport&) const = default;
};

// The report over the wallet's unspent coins (pending ones included), given the scripts its
// transactions spend from (WalletHistory::spent_scripts).
QuantumReport quantum_report(const std::vector<AddressInfo>& book, const std::vector<UTXO>& utxos,
                             const std::unordered_set<std::string>& spent_scripts);
QuantumReport quantum_report(const ZUTWallet& wallet, const WalletHistory& history);

// The coins a move to a post-quantum address takes: every confirmed, mature legacy and SegWit
// coin of a wallet address, or only those on exposed addresses, in the wallet's order.
std::vector<UTXO> move_candidates(const ZUTWallet& wallet, int64_t current_height,
                                  const std::unordered_set<std::string>& spent_scripts, bool only_exposed);

// A move that was built: the signed transaction and what the confirmation shows.
struct PqMove {
  Transaction tx;
  std::string destination;
  size_t coins = 0;
  int64_t total = 0;
  int64_t fee = 0;
};

// Sweeps `coins` to a new post-quantum receiving address of the wallet. The refusals of
// TxBuilder::check_sweep come before the address is made; MissingLibrary without ML-DSA-44.
PqMove build_move_to_pq(ZUTWallet& wallet, const std::vector<UTXO>& coins, std::optional<int64_t> fee_rate);

}  // namespace zut
