/*
 * Sorts unspent value into four sums by script kind and by whether the script has spent before.
 * The wallet overload gathers the scripts with unread history and passes them to the set-based
 * overload, which does the sorting. A nonzero unknown sum then makes only_exposed_refusal return a
 * message.
 */
#include "core/wallet/quantum.h"

#include "core/wallet/history.h"

namespace zut {

namespace {

// Both script sets are searched by these raw bytes, so their entries must be in the same form.
std::string script_key(const Bytes& script) { return std::string(script.begin(), script.end()); }

}  // namespace

QuantumReport quantum_report(const std::vector<AddressInfo>& book, const std::vector<UTXO>& utxos,
                             const std::unordered_set<std::string>& spent_scripts,
                             const std::unordered_set<std::string>& unread_scripts) {
  QuantumReport out;
  // Goes by the book, not the coins, so an address already emptied is still listed.
  for (const auto& info : book)
    if (info.addr_type != AddressKind::p2pq && spent_scripts.count(script_key(info.script)))
      out.exposed_addresses.push_back(info.address);
  for (const auto& u : utxos) {
    // The kind by the script, as the builder signs it; an address no longer in the book keeps
    // its script empty and counts as legacy.
    const std::string key = script_key(u.script);
    // The first match wins: a script both spent and unread counts as exposed, since one known
    // spend settles it.
    if (script_kind(u.script) == AddressKind::p2pq)
      out.safe = add_sat(out.safe, u.value);
    else if (spent_scripts.count(key))
      out.exposed = add_sat(out.exposed, u.value);
    else if (unread_scripts.count(key))
      out.unknown = add_sat(out.unknown, u.value);
    else
      out.hidden = add_sat(out.hidden, u.value);
  }
  return out;
}

QuantumReport quantum_report(const ZUTWallet& wallet, const WalletHistory& history) {
  const std::vector<AddressInfo> book = wallet.addresses();
  std::unordered_set<std::string> unread;
  for (const auto& info : book)
    if (info.addr_type != AddressKind::p2pq && !history.all_read(wallet._get_history_for_sh(info.scripthash)))
      unread.insert(script_key(info.script));
  return quantum_report(book, wallet.utxos(), history.spent_scripts(), unread);
}

std::optional<std::string> only_exposed_refusal(const QuantumReport& report) {
  // Tests the summed value, so unknown coins worth 0 in total do not refuse.
  if (report.unknown == 0) return std::nullopt;
  return "Exposure unknown: " + coins_text(report.unknown) +
         " ZUT. Some of the wallet's transactions could not be read from the server, so the exposed coins "
         "cannot be told apart; try again later, or move every coin.";
}

}  // namespace zut
