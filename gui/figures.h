// One reading of the wallet that every figure on screen comes from: the balance card, the sums
// beside the filters, the address and coin tables, the quantum line and the Send dialog. Taken in
// the GUI thread; a reading that finds nothing changed keeps the last one and tells nobody.
#pragma once

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/wallet.h"
#include "core/wallet/quantum.h"

namespace zut {

class WalletHistory;

struct WalletFigures {
  int64_t height = 0;
  // The card: spendable coins less what is on its way out; what is on its way (negative: out,
  // positive: in); freshly mined rewards and the blocks until the youngest matures.
  int64_t available = 0;
  int64_t unconfirmed = 0;
  int64_t immature = 0;
  int64_t immature_blocks_left = 0;
  // Coins a payment may take now, by kind (exactly the three kinds as keys).
  std::map<AddressKind, int64_t> spendable;
  int64_t spendable_total() const;
  // What a payment paying from `kind` (any kind when absent) may take.
  int64_t spendable_of(const std::optional<AddressKind>& kind) const;

  std::vector<AddressRow> addresses;  // the whole book, in order
  std::vector<UTXO> coins;            // the unspent list, in order
  std::unordered_map<std::string, std::string> address_labels, tx_labels, output_labels;

  QuantumReport quantum;
  size_t movable_coins = 0;  // what a move to quantum-safe may take
  bool pq_lib_ok = false;
  bool pq_unlocked() const;
  int64_t pq_remaining() const;

  // Changes with every new reading.
  uint64_t generation = 0;

  // The label of an address, a transaction or an output, or empty text; a coin shows its own,
  // else its address's, else its transaction's.
  std::string address_label(const std::string& address) const;
  std::string coin_label(const UTXO& coin) const;
};

// Holds the current figures and reads them again on request.
class WalletFiguresModel : public QObject {
  Q_OBJECT

 public:
  explicit WalletFiguresModel(QObject* parent = nullptr);

  const WalletFigures& figures() const { return *_figures; }
  // The same reading, kept alive for as long as the holder needs it.
  std::shared_ptr<const WalletFigures> snapshot() const { return _figures; }
  // Reads the wallet again when anything the figures come from has changed (or `force`);
  // emits changed() when it did. Returns whether it read.
  bool refresh(const ZUTWallet& wallet, const WalletHistory& history, int64_t height, bool force = false);
  // Forgets the wallet: the figures of an empty wallet.
  void clear();

 signals:
  void changed();

 private:
  // What the last reading was taken from; equal keys skip the reading.
  struct Key {
    size_t addresses = 0, coins = 0, on_disk = 0;
    int64_t confirmed = 0, unconfirmed = 0, height = 0;
    uint64_t history = 0, labels = 0;
    bool pq_lib_ok = false;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> _tables_fp;
  std::shared_ptr<const WalletFigures> _figures;
  uint64_t _generation = 0;
};

}  // namespace zut
