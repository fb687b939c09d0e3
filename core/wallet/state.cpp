// The state synchronisation writes, address by address.
#include "core/wallet/state.h"

#include <algorithm>

#include "core/amount.h"

namespace zut {

void SyncedState::replace(const std::string& scripthash, const std::string& address, const Bytes& script, bool known,
                          const Balance& balance, const std::vector<UTXO>& utxos,
                          std::optional<std::vector<HistoryEntry>> history) {
  _balances[scripthash] = balance;
  // This address's old outputs go first, so the test below meets only those of other addresses and
  // those already added from this reply; otherwise an unchanged coin would count as held and keep
  // its old height.
  std::erase_if(_utxos, [&](const UTXO& u) { return u.address == address; });
  // Each outpoint once, also when a reply repeats it or names one another address holds. A scan
  // without copies: a reply holds a few outputs, the wallet many.
  const auto held = [this](const UTXO& u) {
    return std::any_of(_utxos.begin(), _utxos.end(),
                       [&](const UTXO& h) { return h.vout == u.vout && h.txid == u.txid; });
  };
  for (const UTXO& u : utxos) {
    if (held(u)) continue;
    UTXO entry = u;
    entry.address = address;
    entry.script = script;
    entry.confirmations = 0;
    _utxos.push_back(std::move(entry));
  }
  // Without a history, as after a notification, the old one and the synced mark stay. An empty
  // list is still a history: it overwrites and can mark the address synced.
  if (history) {
    _history[scripthash] = std::move(*history);
    if (known) _synced.insert(scripthash);
  }
}

void SyncedState::dedup_utxos() {
  std::set<std::pair<std::string, uint32_t>> seen;
  std::erase_if(_utxos, [&](const UTXO& u) { return !seen.emplace(u.txid, u.vout).second; });
}

void SyncedState::apply_sent(const std::string& txid, const std::vector<Spent>& spent,
                             const std::vector<Received>& received) {
  // Only the stored txid is normalised here, so the id passed in must be normalised already.
  const auto at = [this](const std::string& id, uint32_t vout) {
    return std::find_if(_utxos.begin(), _utxos.end(),
                        [&](const UTXO& u) { return u.vout == vout && normalize_txid(u.txid) == id; });
  };
  std::set<std::string> touched;
  for (const auto& s : spent) {
    // Noted before the lookup, so an address whose coin is already gone still gets its history
    // entry.
    if (!s.scripthash.empty()) touched.insert(s.scripthash);
    auto it = at(normalize_txid(s.txid), s.vout);
    if (it == _utxos.end()) continue;
    if (!s.scripthash.empty()) {
      Balance& b = _balances[s.scripthash];
      // The value is read before the erase, which invalidates the iterator. From 0, spending a
      // coin of 50 and receiving 30 back on the same address gives -50, then -20.
      b.unconfirmed = add_sat(b.unconfirmed, -it->value);
    }
    _utxos.erase(it);
  }
  const std::string id = normalize_txid(txid);
  for (const auto& r : received) {
    touched.insert(r.scripthash);
    // An output already held skips both the list and the balance, so applying the same transaction
    // again straight away adds nothing.
    if (at(id, r.vout) != _utxos.end()) continue;
    UTXO u;
    u.txid = id;
    u.vout = r.vout;
    u.value = r.value;
    u.address = r.address;
    u.script = r.script;
    _utxos.push_back(std::move(u));
    Balance& b = _balances[r.scripthash];
    b.unconfirmed = add_sat(b.unconfirmed, r.value);
  }
  for (const auto& sh : touched) {
    // Creates an empty history when there is none; with the entry added, is_used then holds for
    // the address.
    auto& entries = _history[sh];
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const HistoryEntry& e) { return normalize_txid(e.tx_hash) == id; }))
      entries.push_back(HistoryEntry{id, 0, std::nullopt});
  }
  // Its inputs are coins: no coinbase, and no need to ask.
  _coinbase_cache[id] = false;
}

std::vector<HistoryEntry> SyncedState::history(const std::string& scripthash) const {
  auto it = _history.find(scripthash);
  return it == _history.end() ? std::vector<HistoryEntry>{} : it->second;
}

void SyncedState::set_history(const std::string& scripthash, std::vector<HistoryEntry> history) {
  _history[scripthash] = std::move(history);
}

bool SyncedState::is_used(const std::string& scripthash) const {
  auto it = _history.find(scripthash);
  return it != _history.end() && !it->second.empty();
}

bool SyncedState::holds_balance(const std::string& scripthash) const {
  auto b = _balances.find(scripthash);
  // The two parts are tested apart, not summed: 50 confirmed with -50 unconfirmed still counts as
  // held.
  return b != _balances.end() && (b->second.confirmed != 0 || b->second.unconfirmed != 0);
}

bool SyncedState::holds_coins(const std::string& address) const {
  return std::any_of(_utxos.begin(), _utxos.end(), [&](const UTXO& u) { return u.address == address; });
}

void SyncedState::forget_reading(const std::string& scripthash) {
  _balances.erase(scripthash);
  _synced.erase(scripthash);
}

void SyncedState::forget(const std::string& scripthash) {
  // Outputs are kept by address and coinbase results by txid, so neither is touched here.
  _balances.erase(scripthash);
  _history.erase(scripthash);
  _synced.erase(scripthash);
  _subscribed.erase(scripthash);
}

std::optional<bool> SyncedState::cached_coinbase(const std::string& txid) const {
  auto it = _coinbase_cache.find(txid);
  // No value means that no result is stored, which differs from a stored false.
  if (it == _coinbase_cache.end()) return std::nullopt;
  return it->second;
}

}  // namespace zut
