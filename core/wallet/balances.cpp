// Balances and coin selection: read-only views of what synchronisation stored.
#include <algorithm>
#include <limits>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/wallet/state.h"

namespace zut {

namespace {

int64_t confirmations(int64_t current_height, int64_t height) { return add_sat(add_sat(current_height, -height), 1); }

// Confirmed, and not a coinbase output still maturing (tested only once a tip is known).
bool available(const UTXO& u, int64_t current_height) {
  if (u.height <= 0) return false;
  if (u.is_coinbase && current_height > 0 && confirmations(current_height, u.height) < COINBASE_MATURITY) return false;
  return true;
}

}  // namespace

int64_t SyncedState::balance_confirmed() const {
  int64_t sum = 0;
  for (const auto& [sh, b] : _balances) sum = add_sat(sum, b.confirmed);
  return sum;
}

int64_t SyncedState::balance_unconfirmed() const {
  int64_t sum = 0;
  for (const auto& [sh, b] : _balances) sum = add_sat(sum, b.unconfirmed);
  return sum;
}

std::vector<std::pair<UTXO, int64_t>> SyncedState::immature_utxos(int64_t current_height) const {
  std::vector<std::pair<UTXO, int64_t>> out;
  for (const auto& u : _utxos) {
    if (!u.is_coinbase || u.height <= 0) continue;
    // With a tip of 0 every confirmed coinbase output comes out immature, as intended.
    int64_t conf = confirmations(current_height, u.height);
    if (conf < COINBASE_MATURITY) out.emplace_back(u, conf);
  }
  return out;
}

int64_t SyncedState::balance_immature(int64_t current_height) const {
  int64_t sum = 0;
  for (const auto& [u, conf] : immature_utxos(current_height)) sum = add_sat(sum, u.value);
  return sum;
}

int64_t SyncedState::balance_spendable(int64_t current_height) const {
  return add_sat(balance_confirmed(),
                 -std::max(balance_immature(current_height), -std::numeric_limits<int64_t>::max()));
}

std::map<AddressKind, int64_t> SyncedState::balance_by_type(int64_t current_height) const {
  std::map<AddressKind, int64_t> out = {{AddressKind::p2pkh, 0}, {AddressKind::p2wpkh, 0}, {AddressKind::p2pq, 0}};
  for (const auto& u : _utxos) {
    if (!available(u, current_height)) continue;
    int64_t& slot = out[script_kind(u.script)];
    slot = add_sat(slot, u.value);
  }
  return out;
}

std::vector<UTXO> SyncedState::utxos_for_amount(int64_t amount, int64_t fee, int64_t current_height,
                                                const std::optional<AddressKind>& coin_type) const {
  struct Candidate {
    int order;
    const UTXO* utxo;
  };
  int64_t target = add_sat(amount, fee);
  std::vector<Candidate> candidates;
  for (const auto& u : _utxos) {
    if (!available(u, current_height)) continue;
    const AddressKind kind = script_kind(u.script);
    if (coin_type && kind != *coin_type) continue;
    candidates.push_back({static_cast<int>(kind), &u});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.utxo->value > b.utxo->value;
  });
  std::vector<UTXO> taken;
  int64_t total = 0;
  for (const auto& c : candidates) {
    taken.push_back(*c.utxo);
    total = add_sat(total, c.utxo->value);
    if (total >= target) return taken;
  }
  if (total >= target) return taken;
  return {};
}

std::vector<UTXO> SyncedState::eligible(int64_t current_height, const std::optional<AddressKind>& coin_type) const {
  std::vector<UTXO> out;
  for (const auto& u : _utxos)
    if (available(u, current_height) && (!coin_type || script_kind(u.script) == *coin_type)) out.push_back(u);
  return out;
}

std::vector<std::pair<int, int64_t>> SyncedState::selection_candidates(
    int64_t current_height, const std::optional<AddressKind>& coin_type) const {
  std::vector<std::pair<int, int64_t>> out;
  out.reserve(_utxos.size());
  for (const auto& u : _utxos) {
    if (!available(u, current_height)) continue;
    const AddressKind kind = script_kind(u.script);
    if (coin_type && kind != *coin_type) continue;
    // The enum's order is the spending order.
    out.emplace_back(static_cast<int>(kind), u.value);
  }
  return out;
}

}  // namespace zut
