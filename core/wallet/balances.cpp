// Balances and coin selection: read-only views of what synchronisation stored.
#include <algorithm>
#include <limits>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/wallet/selection.h"
#include "core/wallet/state.h"

namespace zut {

namespace {

// Counts the coin's own block: a tip of 105 and a height of 100 give 6, and a coin in the tip
// block has 1. Both callers rule out heights of 0 or less first, so negating the height cannot
// overflow.
int64_t confirmations(int64_t current_height, int64_t height) { return add_sat(add_sat(current_height, -height), 1); }

// Confirmed, and not a coinbase output still maturing (tested only once a tip is known).
bool available(const UTXO& u, int64_t current_height) {
  if (u.height <= 0) return false;
  // A tip of 0 skips the maturity test, so confirmed coinbase outputs pass here although
  // immature_utxos lists them as immature for the same tip.
  if (u.is_coinbase && current_height > 0 && confirmations(current_height, u.height) < COINBASE_MATURITY) return false;
  return true;
}

// Calls f(coin, kind) for each coin a payment may take: available, and of `coin_type` when one
// is given; in the wallet's order.
template <class F>
void each_eligible(const std::vector<UTXO>& utxos, int64_t current_height, const std::optional<AddressKind>& coin_type,
                   F f) {
  for (const auto& u : utxos) {
    if (!available(u, current_height)) continue;
    const AddressKind kind = script_kind(u.script);
    if (coin_type && kind != *coin_type) continue;
    f(u, kind);
  }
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
    // The count is passed on as computed, so it can be 0 or negative when the tip is behind the
    // coin: tip 0 and height 100 give -99.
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
  // Works from the confirmed total, not from a walk over the coins: 700 confirmed with 200
  // immature gives 500. The clamp raises the lowest int64_t by one, as that value has no positive
  // counterpart and negating it would be undefined.
  return add_sat(balance_confirmed(),
                 -std::max(balance_immature(current_height), -std::numeric_limits<int64_t>::max()));
}

std::map<AddressKind, int64_t> SyncedState::balance_by_type(int64_t current_height) const {
  // The three kinds start at 0 so that a caller finds them even when no coin has that kind.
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
  // Both vectors grow together, so a candidate's index is also its coin's. The pointers hold
  // because nothing here changes _utxos.
  std::vector<const UTXO*> coins;
  std::vector<std::pair<int, int64_t>> candidates;
  each_eligible(_utxos, current_height, coin_type, [&](const UTXO& u, AddressKind kind) {
    coins.push_back(&u);
    candidates.emplace_back(static_cast<int>(kind), u.value);
  });
  const SpendingOrder order(candidates);
  const size_t count = order.covering(add_sat(amount, fee));
  std::vector<UTXO> taken;
  taken.reserve(count);
  // The index leads from the k-th place in spending order back to the position in `coins`; only
  // the coins taken are copied.
  for (size_t k = 0; k < count; ++k) taken.push_back(*coins[order[k].index]);
  return taken;
}

std::vector<UTXO> SyncedState::eligible(int64_t current_height, const std::optional<AddressKind>& coin_type) const {
  std::vector<UTXO> out;
  each_eligible(_utxos, current_height, coin_type, [&](const UTXO& u, AddressKind) { out.push_back(u); });
  return out;
}

// Entry i matches coin i of eligible() for the same arguments and unchanged coins, since both walk
// each_eligible.
std::vector<std::pair<int, int64_t>> SyncedState::selection_candidates(
    int64_t current_height, const std::optional<AddressKind>& coin_type) const {
  std::vector<std::pair<int, int64_t>> out;
  out.reserve(_utxos.size());
  // The enum's order is the spending order.
  each_eligible(_utxos, current_height, coin_type,
                [&](const UTXO& u, AddressKind kind) { out.emplace_back(static_cast<int>(kind), u.value); });
  return out;
}

}  // namespace zut
