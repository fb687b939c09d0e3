// Server replies as records. Replies are untrusted in shape: each reader checks one once, here,
// and fails with BadReply on a wrong one, so no consumer checks a reply's shape again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/network/protocol.h"

namespace zut {

// A reply of the wrong shape. An InvalidValue, as the wallet has always reported one.
struct BadReply : InvalidValue {
  using InvalidValue::InvalidValue;
};

// The server's balance of one scripthash; a missing member counts as 0.
struct Balance {
  int64_t confirmed = 0;
  int64_t unconfirmed = 0;
};

// One element of a scripthash's history as the server reports it.
struct HistoryEntry {
  std::string tx_hash;
  int64_t height = 0;
  std::optional<int64_t> fee;
};

// One entry of an unspent list, before its coinbase test.
struct UnspentEntry {
  std::string tx_hash;  // lower case
  uint32_t tx_pos = 0;
  int64_t value = 0;
  int64_t height = 0;
};

// A missing member counts as 0.
Balance parse_balance(const std::optional<Json>& reply);
// "tx_hash", "tx_pos" and "value" must be present, "height" may be.
std::vector<UnspentEntry> parse_unspent(const std::optional<Json>& reply);
// The first `max_entries` entries, shape-checked; the rest is never read.
std::vector<HistoryEntry> parse_history(const std::optional<Json>& reply,
                                        size_t max_entries = std::numeric_limits<size_t>::max());
// Text replies: a raw transaction and a block header, as the server sent them (hex, unchecked).
std::string parse_raw_tx_reply(const std::optional<Json>& reply);
std::string parse_header_reply(const std::optional<Json>& reply);

}  // namespace zut
