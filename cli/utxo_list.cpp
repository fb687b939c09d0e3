/*
 * Reads the user's JSON list of unspent outputs into a map from address to balance and outputs.
 * Each entry is checked in full before it is added to its address, and the first bad one throws,
 * so the caller gets the whole list or nothing. The running total and the set of outpoints span
 * all addresses, which catches an output repeated anywhere in the list.
 */
#include "cli/utxo_list.h"

#include <set>

#include "core/network/protocol.h"
#include "core/amount.h"

namespace zut {

std::map<std::string, std::pair<Balance, std::vector<UTXO>>> read_utxo_list(std::string_view text,
                                                                            const ZUTWallet& wallet) {
  // The reply parser: linear in the number of members and depth-limited, whatever the file holds.
  std::optional<Json> list = proto::parse_json(text);
  if (!list || !list->is_array()) throw InvalidValue("UTXO file must hold a JSON array");
  std::map<std::string, std::pair<Balance, std::vector<UTXO>>> by_address;
  std::set<std::pair<std::string, uint32_t>> outpoints;
  int64_t total = 0;
  for (const auto& e : *list) {
    // Tests for an object, then the member's presence, then its type, so the get calls below meet
    // only the type they expect. `is` points to one of Json's type tests: with is_number_integer,
    // both "1" in quotes and 1.0 are refused.
    auto member = [&](const char* name, bool (Json::*is)() const noexcept) -> const Json& {
      if (!e.is_object() || !e.contains(name) || !(e[name].*is)())
        throw InvalidValue(std::string("UTXO entry with a missing or wrong \"") + name + "\": " + e.dump());
      return e[name];
    };
    UTXO u;
    u.txid = member("txid", &Json::is_string).get<std::string>();
    if (!is_hex(u.txid, 64)) throw InvalidValue("Invalid txid in UTXO entry: " + u.txid);
    int64_t vout = member("vout", &Json::is_number_integer).get<int64_t>();
    u.value = member("value", &Json::is_number_integer).get<int64_t>();
    // The index is compared as int64_t before it is narrowed: 4294967296 is refused here, where a
    // cast to uint32_t would have made it 0.
    if (vout < 0 || vout > 0xffffffffLL || u.value < 0 || u.value > MAX_MONEY)
      throw InvalidValue("UTXO entry out of range: " + e.dump());
    // Both at most the supply: the sum cannot overflow.
    total += u.value;
    if (total > MAX_MONEY) throw InvalidValue("UTXO values add up to more than 21,000,000 ZUT");
    u.vout = static_cast<uint32_t>(vout);
    // Lower-cased before the outpoint goes into the set; otherwise the same txid in capitals would
    // pass as a second output and be counted twice.
    u.txid = normalize_txid(u.txid);
    if (!outpoints.emplace(u.txid, u.vout).second)
      throw InvalidValue("UTXO listed twice: " + u.txid + ":" + std::to_string(u.vout));
    u.address = member("address", &Json::is_string).get<std::string>();
    // An absent height reads as 0, which puts the value under unconfirmed below. A height that is
    // present but null is not absent: it is refused as the wrong type.
    u.height = e.contains("height") ? member("height", &Json::is_number_integer).get<int64_t>() : 0;
    u.is_coinbase = e.contains("is_coinbase") && member("is_coinbase", &Json::is_boolean).get<bool>();
    if (!wallet.is_mine(u.address)) throw InvalidValue("Address not in wallet: " + u.address);
    auto& [balance, utxos] = by_address[u.address];
    (u.height > 0 ? balance.confirmed : balance.unconfirmed) += u.value;
    // The move comes last because the lines above still read the address and value from u.
    utxos.push_back(std::move(u));
  }
  return by_address;
}

}  // namespace zut
