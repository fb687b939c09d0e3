/*
 * Sorts the candidate coins once and keeps running totals beside them, so that a target is
 * answered by binary search for the shortest prefix that reaches it.
 */
#include "core/wallet/selection.h"

#include <algorithm>

#include "core/amount.h"

namespace zut {

SpendingOrder::SpendingOrder(const std::vector<std::pair<int, int64_t>>& candidates) {
  _coins.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) _coins.push_back({candidates[i].first, candidates[i].second, i});
  std::stable_sort(_coins.begin(), _coins.end(), [](const Coin& a, const Coin& b) {
    return a.order != b.order ? a.order < b.order : a.value > b.value;
  });
  _total.reserve(_coins.size());
  int64_t sum = 0;
  for (const auto& c : _coins) {
    // Values come from the server: sums saturate rather than wrap.
    sum = add_sat(sum, std::max<int64_t>(0, c.value));
    _total.push_back(sum);
  }
}

size_t SpendingOrder::covering(int64_t target) const {
  // The totals never decrease, as the search requires: totals 5, 8, 9 with target 6 stop at 8 and
  // give 2.
  auto it = std::lower_bound(_total.begin(), _total.end(), target);
  return it == _total.end() ? 0 : static_cast<size_t>(it - _total.begin()) + 1;
}

}  // namespace zut
