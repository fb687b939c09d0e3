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

#include "core/wallet.h"

namespace zut {

class WalletHistory;

struct QuantumReport {
  int64_t safe = 0;     // post-quantum coins
  int64_t hidden = 0;   // legacy and SegWit coins whose key was never revealed
  int64_t exposed = 0;  // legacy and SegWit coins whose address has spent before
  // Legacy and SegWit coins on addresses with transactions not read yet: any of them may have
  // spent from the address, so these are neither known hidden nor known exposed.
  int64_t unknown = 0;
  // Legacy and SegWit wallet addresses that revealed their key, in book order.
  std::vector<std::string> exposed_addresses;
  bool operator==(const QuantumReport&) const = default;
};

// The report over the wallet's unspent coins (pending ones included), given the scripts its
// transactions spend from (WalletHistory::spent_scripts) and the scripts whose histories hold
// transactions not read yet. Sums saturate: a server's figures cannot wrap them.
QuantumReport quantum_report(const std::vector<AddressInfo>& book, const std::vector<UTXO>& utxos,
                             const std::unordered_set<std::string>& spent_scripts,
                             const std::unordered_set<std::string>& unread_scripts = {});
QuantumReport quantum_report(const ZUTWallet& wallet, const WalletHistory& history);

// Why a move of only the exposed coins cannot be made: some coins' exposure is unknown. Absent
// when every coin's is known.
[[nodiscard]] std::optional<std::string> only_exposed_refusal(const QuantumReport& report);

}  // namespace zut
