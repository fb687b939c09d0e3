// Readers of server replies shared by the synchronisation code. Replies are untrusted in shape:
// each reader fails with InvalidValue on a wrong one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/wallet.h"

namespace zut {

// One entry of an unspent list, before its coinbase test.
struct Unspent {
  std::string txid;  // lower case
  uint32_t vout = 0;
  int64_t value = 0;
  int64_t height = 0;
};

// A missing member counts as 0.
Balance parse_balance(const std::optional<Json>& reply);
std::vector<Unspent> parse_unspent(const std::optional<Json>& reply);
std::vector<HistoryEntry> parse_history(const std::optional<Json>& reply);

}  // namespace zut
