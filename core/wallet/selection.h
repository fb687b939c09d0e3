// The wallet's one coin selection rule: the order in which a payment spends the coins it may
// take, and the first of them that cover a target. The builder's choice (CoinPlan, core/spend.h),
// the send dialog's figures and ZUTWallet::get_utxos_for_amount all choose through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zut {

// Coins in spending order: the kind's order first (AddressKind's order: cheapest input first),
// then value, largest first; ties keep the order the coins were given in. Running totals count a
// value below zero as zero and saturate.
class SpendingOrder {
 public:
  struct Coin {
    int order;  // the kind's spending order
    int64_t value;
    size_t index;  // position in the candidate list
  };

  // `candidates`: (the kind's spending order, value) of each coin, in the wallet's order
  // (ZUTWallet::selection_candidates).
  explicit SpendingOrder(const std::vector<std::pair<int, int64_t>>& candidates);

  size_t size() const { return _coins.size(); }
  bool empty() const { return _coins.empty(); }
  // The k-th coin to spend.
  const Coin& operator[](size_t k) const { return _coins[k]; }
  // The total of the first k + 1 coins.
  int64_t total(size_t k) const { return _total[k]; }
  // How many of the first coins reach `target` together: the fewest that do, or 0 when all of
  // them fall short (or there are none).
  size_t covering(int64_t target) const;

 private:
  std::vector<Coin> _coins;
  std::vector<int64_t> _total;
};

}  // namespace zut
