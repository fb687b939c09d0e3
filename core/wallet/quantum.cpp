#include "core/wallet/quantum.h"

#include <map>

#include "core/wallet/history.h"

namespace zut {

namespace {

std::string script_key(const Bytes& script) { return std::string(script.begin(), script.end()); }

}  // namespace

QuantumReport quantum_report(const std::vector<AddressInfo>& book, const std::vector<UTXO>& utxos,
                             const std::unordered_set<std::string>& spent_scripts) {
  QuantumReport out;
  for (const auto& info : book)
    if (info.addr_type != "p2pq" && spent_scripts.count(script_key(info.script)))
      out.exposed_addresses.push_back(info.address);
  for (const auto& u : utxos) {
    // The kind by the script, as the builder signs it; an address no longer in the book keeps
    // its script empty and counts as legacy.
    if (script_kind(u.script) == "p2pq")
      out.safe += u.value;
    else if (spent_scripts.count(script_key(u.script)))
      out.exposed += u.value;
    else
      out.hidden += u.value;
  }
  return out;
}

QuantumReport quantum_report(const ZUTWallet& wallet, const WalletHistory& history) {
  return quantum_report(wallet.addresses(), wallet.utxos(), history.spent_scripts());
}

std::vector<UTXO> move_candidates(const ZUTWallet& wallet, int64_t current_height,
                                  const std::unordered_set<std::string>& spent_scripts, bool only_exposed) {
  std::vector<UTXO> out;
  for (const auto& u : wallet.utxos()) {
    if (u.height <= 0 || u.script.empty()) continue;
    if (u.is_coinbase && current_height > 0 && current_height - u.height + 1 < ZUTWallet::COINBASE_MATURITY) continue;
    // With no tip the maturity of a reward is unknown: leave rewards for a later move.
    if (u.is_coinbase && current_height <= 0) continue;
    if (script_kind(u.script) == "p2pq") continue;
    if (only_exposed && !spent_scripts.count(script_key(u.script))) continue;
    out.push_back(u);
  }
  return out;
}

PqMove build_move_to_pq(ZUTWallet& wallet, const std::vector<UTXO>& coins, std::optional<int64_t> fee_rate) {
  TxBuilder builder(wallet.network);
  if (auto refusal = TxBuilder::check_sweep(coins, fee_rate)) throw InvalidValue(*refusal);
  std::map<std::string, KeyPair> privkeys;
  for (const auto& u : coins)
    if (auto info = wallet.get_address_info(u.address)) privkeys[u.address] = {info->privkey, info->pubkey};
  PqMove move;
  move.destination = wallet.new_address("p2pq", false);
  move.tx = builder.build_sweep(coins, move.destination, privkeys, fee_rate);
  move.coins = coins.size();
  for (const auto& u : coins) move.total += u.value;
  move.fee = TxBuilder::estimate_fee_typed(coins, 1, fee_rate);
  return move;
}

}  // namespace zut
