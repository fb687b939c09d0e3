#include "core/wallet/quantum.h"

#include "core/wallet/history.h"

namespace zut {

namespace {

std::string script_key(const Bytes& script) { return std::string(script.begin(), script.end()); }

}  // namespace

QuantumReport quantum_report(const std::vector<AddressInfo>& book, const std::vector<UTXO>& utxos,
                             const std::unordered_set<std::string>& spent_scripts) {
  QuantumReport out;
  for (const auto& info : book)
    if (info.addr_type != AddressKind::p2pq && spent_scripts.count(script_key(info.script)))
      out.exposed_addresses.push_back(info.address);
  for (const auto& u : utxos) {
    // The kind by the script, as the builder signs it; an address no longer in the book keeps
    // its script empty and counts as legacy.
    if (script_kind(u.script) == AddressKind::p2pq)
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

}  // namespace zut
