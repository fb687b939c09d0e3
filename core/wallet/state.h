// What synchronisation learns about the book's addresses: the server's balance records, the
// unspent outputs, the histories, the subscriptions made and the addresses read this run, and
// the coinbase tests; and the balances and coin lists read from them.
//
// A plain part of ZUTWallet: the wallet's one mutex guards it. Nothing of it is saved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/network/replies.h"
#include "core/records.h"

namespace zut {

class SyncedState {
 public:
  // ---- Per address, by scripthash ----
  // Replaces one address's state: its balance record, its unspent outputs (txid, vout, value,
  // height, is_coinbase taken from `utxos`; `address` and `script` given here) and, when given,
  // its history. An output whose outpoint is held already (by this reply or another address) is
  // left out. The history marks the scripthash synced only when it is `known` to the book.
  void replace(const std::string& scripthash, const std::string& address, const Bytes& script, bool known,
               const Balance& balance, const std::vector<UTXO>& utxos,
               std::optional<std::vector<HistoryEntry>> history);
  // Keeps the first output of every (txid, vout), in order.
  void dedup_utxos();

  // A coin a sent transaction spends, with the scripthash of its address (empty when not the
  // book's), and an output it pays to an address of the book.
  struct Spent {
    std::string txid;
    uint32_t vout = 0;
    std::string scripthash;
  };
  struct Received {
    uint32_t vout = 0;
    int64_t value = 0;
    std::string scripthash;
    std::string address;
    Bytes script;
  };
  // Applies transaction `txid`, which the server took, as its next answers will show it
  // (Electrum protocol 1.4): each spent coin leaves the list and its address's record loses its
  // value from "unconfirmed"; each output received joins the list at height 0 and its address's
  // record gains it; each address touched gets a mempool entry in its history. What the state
  // shows already (a coin gone, an output held, the entry there) is left alone, so that an
  // answer of the server that came first is not counted twice.
  void apply_sent(const std::string& txid, const std::vector<Spent>& spent, const std::vector<Received>& received);
  std::vector<HistoryEntry> history(const std::string& scripthash) const;
  void set_history(const std::string& scripthash, std::vector<HistoryEntry> history);
  // Whether its history is not empty.
  bool is_used(const std::string& scripthash) const;
  // Whether its balance record is not zero.
  bool holds_balance(const std::string& scripthash) const;
  bool holds_coins(const std::string& address) const;
  // Forgets the balance record and the synced mark (an address taken out of the book keeps the
  // rest until the next synchronisation).
  void forget_reading(const std::string& scripthash);
  // Forgets everything about a scripthash.
  void forget(const std::string& scripthash);
  void mark_subscribed(const std::string& scripthash) { _subscribed.insert(scripthash); }
  const std::set<std::string>& subscribed() const { return _subscribed; }
  bool is_synced(const std::string& scripthash) const { return _synced.count(scripthash) > 0; }
  std::optional<bool> cached_coinbase(const std::string& txid) const;
  void cache_coinbase(const std::string& txid, bool is_coinbase) { _coinbase_cache[txid] = is_coinbase; }

  const std::unordered_map<std::string, Balance>& balances() const { return _balances; }
  const std::vector<UTXO>& utxos() const { return _utxos; }

  // ---- Balances and coin lists ----
  int64_t balance_confirmed() const;
  int64_t balance_unconfirmed() const;
  int64_t balance_immature(int64_t current_height) const;
  int64_t balance_spendable(int64_t current_height) const;
  std::vector<std::pair<UTXO, int64_t>> immature_utxos(int64_t current_height) const;
  // Exactly the three kinds as keys.
  std::map<AddressKind, int64_t> balance_by_type(int64_t current_height) const;
  // The coins a payment may take (confirmed, mature once a tip is known, of the kind when one is
  // given), in `utxos()` order.
  std::vector<UTXO> eligible(int64_t current_height, const std::optional<AddressKind>& coin_type) const;
  // The same as (the kind's spending order, value): a light copy for estimates.
  std::vector<std::pair<int, int64_t>> selection_candidates(int64_t current_height,
                                                            const std::optional<AddressKind>& coin_type) const;
  // The first coins of SpendingOrder that cover amount + fee, or empty; never a partial selection.
  std::vector<UTXO> utxos_for_amount(int64_t amount, int64_t fee, int64_t current_height,
                                     const std::optional<AddressKind>& coin_type) const;

 private:
  std::vector<UTXO> _utxos;
  std::unordered_map<std::string, std::vector<HistoryEntry>> _history;
  std::unordered_map<std::string, Balance> _balances;
  std::set<std::string> _subscribed;
  std::set<std::string> _synced;  // see ZUTWallet::_is_synced
  std::unordered_map<std::string, bool> _coinbase_cache;
};

}  // namespace zut
