/*
 * Turns a server's JSON reply into typed records, or throws BadReply at the first member of the
 * wrong shape, so a caller gets a complete result or none. An absent reply is refused exactly like
 * one of the wrong type. Integers go through one helper that answers "absent" for anything int64
 * can't hold, and the reader turns that into an error naming the member. The readers share no
 * state and may be called in any order.
 */
#include "core/network/replies.h"

#include <algorithm>
#include <utility>

#include "core/amount.h"

namespace zut {

namespace {

// An integer that fits int64, or absent (wrong type, or an unsigned value beyond int64).
std::optional<int64_t> as_int(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still passes; 9223372036854775808 is one more than int64 holds and would
    // come out of the cast below negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v.get<int64_t>();
}

// `refusal` is the whole error text. Only the type is tested, so an empty string passes through to
// the caller.
std::string text_reply(const std::optional<Json>& reply, const char* refusal) {
  if (!reply || !reply->is_string()) throw BadReply(refusal);
  return reply->get<std::string>();
}

}  // namespace

Balance parse_balance(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) throw BadReply("Balance reply is not an object");
  Balance b;
  // Pairing each name with the address of its field puts both members through the same check. No
  // range is applied: an "unconfirmed" of -500 is accepted as it is.
  for (auto [name, field] : {std::pair{"confirmed", &b.confirmed}, std::pair{"unconfirmed", &b.unconfirmed}}) {
    auto it = reply->find(name);
    if (it == reply->end()) continue;  // a missing member counts as 0
    // A member that is present but null doesn't count as missing: it is no integer, so the reply
    // is refused.
    auto v = as_int(*it);
    if (!v) throw BadReply(std::string("Balance member \"") + name + "\" is not an integer");
    *field = *v;
  }
  return b;
}

std::vector<UnspentEntry> parse_unspent(const std::optional<Json>& reply) {
  if (!reply || !reply->is_array()) throw BadReply("Unspent list is not an array");
  std::vector<UnspentEntry> out;
  out.reserve(reply->size());
  for (const Json& e : *reply) {
    if (!e.is_object()) throw BadReply("Unspent entry is not an object");
    // Returns a reference into the reply, not a copy, so it is valid as long as `reply` is. A
    // missing name throws, which spares the callers a test for it.
    auto member = [&](const char* name) -> const Json& {
      auto it = e.find(name);
      if (it == e.end()) throw BadReply(std::string("Unspent entry without \"") + name + "\"");
      return *it;
    };
    UnspentEntry u;
    const Json& hash = member("tx_hash");
    if (!hash.is_string() || !is_hex(hash.get_ref<const std::string&>(), 64))
      throw BadReply("Unspent entry with an invalid \"tx_hash\"");
    u.tx_hash = normalize_txid(hash.get_ref<const std::string&>());
    auto pos = as_int(member("tx_pos"));
    // The range is tested before the narrowing cast: 4294967295 is kept, while 4294967296 would
    // wrap to output 0.
    if (!pos || *pos < 0 || *pos > 0xffffffffLL) throw BadReply("Unspent entry with an invalid \"tx_pos\"");
    u.tx_pos = static_cast<uint32_t>(*pos);
    auto value = as_int(member("value"));
    if (!value || *value < 0 || *value > MAX_MONEY) throw BadReply("Unspent entry with an invalid \"value\"");
    u.value = *value;
    // Without "height" the record keeps its default 0. One that is present must be an integer, but
    // its sign is not tested.
    if (auto it = e.find("height"); it != e.end()) {
      auto h = as_int(*it);
      if (!h) throw BadReply("Unspent entry with an invalid \"height\"");
      u.height = *h;
    }
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<HistoryEntry> parse_history(const std::optional<Json>& reply, size_t max_entries) {
  if (!reply || !reply->is_array()) throw BadReply("History is not an array");
  std::vector<HistoryEntry> out;
  // With max_entries 100 and 5 entries, n is 5; with 200 entries it is 100, and a malformed entry
  // after the first 100 causes no error.
  const size_t n = std::min(max_entries, reply->size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Json& e = (*reply)[i];
    if (!e.is_object()) throw BadReply("History entry is not an object");
    HistoryEntry h;
    auto hash = e.find("tx_hash");
    if (hash == e.end() || !hash->is_string() || !is_hex(hash->get_ref<const std::string&>(), 64))
      throw BadReply("History entry with an invalid \"tx_hash\"");
    h.tx_hash = hash->get<std::string>();
    auto height = e.find("height");
    // A missing height and one of the wrong type both end up absent here and fail together below;
    // an unspent entry, by contrast, may lack it.
    std::optional<int64_t> hv = height == e.end() ? std::nullopt : as_int(*height);
    if (!hv) throw BadReply("History entry with an invalid \"height\"");
    h.height = *hv;
    // An empty fee in the record thus means that the server sent none, never that it sent an
    // unreadable one.
    if (auto fee = e.find("fee"); fee != e.end()) {
      h.fee = as_int(*fee);
      if (!h.fee) throw BadReply("History entry with an invalid \"fee\"");
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string parse_raw_tx_reply(const std::optional<Json>& reply) {
  return text_reply(reply, "the server's reply is not transaction hex");
}

std::string parse_header_reply(const std::optional<Json>& reply) {
  return text_reply(reply, "Block header reply is not hex text");
}

}  // namespace zut
