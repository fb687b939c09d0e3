/*
 * Builds the wallet's figures as one reading and answers lookups from it. refresh() compares a Key
 * of counts, sums and generations with the last one; on a difference, or by force, it fills a
 * fresh reading, swaps it in behind the shared pointer and emits changed(). A published reading is
 * const, so whoever holds a snapshot keeps matching figures while newer ones replace it. clear()
 * publishes an empty reading and drops the Key, so the next refresh() reads again.
 */
#include "gui/figures.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/spend.h"
#include "core/wallet/history.h"

namespace zut {

int64_t WalletFigures::spendable_total() const {
  int64_t sum = 0;
  for (const auto& [kind, amount] : spendable) sum = add_sat(sum, amount);
  return sum;
}

int64_t WalletFigures::spendable_of(const std::optional<AddressKind>& kind) const {
  if (!kind) return spendable_total();
  auto it = spendable.find(*kind);
  return it == spendable.end() ? 0 : it->second;
}

// The activation height itself counts as unlocked: with activation at 50,000, height 49,990 leaves
// 10 blocks, and 50,000 leaves 0 and unlocks.
bool WalletFigures::pq_unlocked() const { return height >= active_network().pq_height; }

int64_t WalletFigures::pq_remaining() const { return std::max<int64_t>(0, active_network().pq_height - height); }

namespace {

// Returns a reference into the map, or to a static empty string on a miss, so it never dangles on
// a temporary.
const std::string& label_in(const std::unordered_map<std::string, std::string>& labels, const std::string& ref) {
  static const std::string none;
  auto it = labels.find(ref);
  return it == labels.end() ? none : it->second;
}

}  // namespace

std::string WalletFigures::address_label(const std::string& address) const { return label_in(address_labels, address); }

std::string WalletFigures::coin_label(const UTXO& coin) const {
  // Outputs are keyed "txid:vout". A label stored as empty text falls through to the next one just
  // as a missing label does.
  std::string label = label_in(output_labels, coin.txid + ":" + std::to_string(coin.vout));
  if (label.empty()) label = label_in(address_labels, coin.address);
  if (label.empty()) label = label_in(tx_labels, coin.txid);
  return label;
}

WalletFiguresModel::WalletFiguresModel(QObject* parent)
    : QObject(parent), _figures(std::make_shared<const WalletFigures>()) {
  clear();
}

// Does not emit changed(): the caller has to redraw by itself.
void WalletFiguresModel::clear() {
  auto empty = std::make_shared<WalletFigures>();
  empty->spendable = {{AddressKind::p2pkh, 0}, {AddressKind::p2wpkh, 0}, {AddressKind::p2pq, 0}};
  empty->generation = ++_generation;
  _figures = std::move(empty);
  _tables_fp.reset();
}

bool WalletFiguresModel::refresh(const ZUTWallet& wallet, const WalletHistory& history, int64_t height, bool force) {
  height = std::max<int64_t>(0, height);
  // The height is part of the key because maturity depends on it: a new block calls for a new
  // reading even when no sum moved.
  const Key key{
      wallet.address_count(),     wallet.utxo_count(),          wallet.unsaved_addresses(AddressKind::p2pq).size(),
      wallet.balance_confirmed(), wallet.balance_unconfirmed(), height,
      history.generation(),       wallet.labels_generation(),   is_pq_available()};
  if (!force && _tables_fp == key) return false;
  _tables_fp = key;

  auto f = std::make_shared<WalletFigures>();
  f->height = height;
  f->addresses = wallet.address_rows();
  f->coins = wallet.utxos();
  f->address_labels = wallet.labels_of(LabelKind::addr);
  f->tx_labels = wallet.labels_of(LabelKind::tx);
  f->output_labels = wallet.labels_of(LabelKind::output);
  f->spendable = wallet.balance_by_type(height);
  f->immature = wallet.balance_immature(height);
  // Per address, what leaves lowers the balance at once and what arrives waits for its block:
  // a payment's change is incoming, not spendable, until it confirms.
  int64_t settled = 0, outgoing = 0, incoming = 0;
  for (const auto& row : f->addresses) {
    settled = add_sat(settled, row.balance.confirmed);
    if (row.balance.unconfirmed < 0)
      outgoing = add_sat(outgoing, -std::max(row.balance.unconfirmed, -std::numeric_limits<int64_t>::max()));
    else
      incoming = add_sat(incoming, row.balance.unconfirmed);
  }
  // Example: one address with 5 confirmed and -2 unconfirmed, another with +1 unconfirmed, nothing
  // immature: available is 5 - 2 = 3 and unconfirmed shows +1. The outgoing 2 shows there only
  // when nothing comes in.
  f->available = add_sat(add_sat(settled, -outgoing), -f->immature);
  f->unconfirmed = incoming > 0 ? incoming : -outgoing;
  if (f->immature > 0) {
    int64_t min_confs = std::numeric_limits<int64_t>::max();
    for (const auto& [coin, confs] : wallet.immature_utxos(height)) min_confs = std::min(min_confs, confs);
    // The youngest reward matures last.
    f->immature_blocks_left = std::max<int64_t>(1, COINBASE_MATURITY - min_confs);
  }

  f->pq_lib_ok = key.pq_lib_ok;
  f->quantum = quantum_report(wallet, history);
  const std::unordered_set<std::string> exposed(f->quantum.exposed_addresses.begin(),
                                                f->quantum.exposed_addresses.end());
  for (auto& row : f->addresses) row.exposed = exposed.count(row.address) > 0;
  f->movable_coins = move_candidates(wallet, height, history.spent_scripts(), false).size();
  f->generation = ++_generation;
  _figures = std::move(f);
  // Comes after the swap, so a slot that calls figures() already gets the new reading.
  emit changed();
  return true;
}

}  // namespace zut
