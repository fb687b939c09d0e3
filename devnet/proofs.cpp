/*
 * Answers the requests for headers, Merkle branches and scripthash subscriptions. Each method
 * checks its parameters with the *_arg helpers, which throw RpcError, then reads the chain and
 * builds the JSON result; Impl::handle turns a throw into an error reply. Hashes are handled in
 * internal byte order and reversed by display_hex or display_list on the way out. The header
 * methods share the tree through header_proof, and subscribe shares its counter and the session's
 * map with unsubscribe, release and publish.
 */
#include "devnet/server_impl.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zut::devnet {

// ---- Proofs --------------------------------------------------------------------------------

// The checkpoint members of a reply: the branch of header `height` to the root over the block
// hashes of heights 0 .. last.
Json Server::Impl::header_proof(size_t height, size_t last) {
  // The tree outlives the request while blocks are mined or dropped in between, so it follows the
  // chain before each proof.
  tree.follow(chain);
  auto [branch, root] = tree.proof(chain, height, last);
  return {{"branch", display_list(branch)}, {"root", display_hex(root)}};
}

// The shape of the result depends on cp_height: a bare hex string when it is 0 or absent, else an
// object with header, branch and root. With height 5 and tip 9, a nonzero cp_height must be 5 to
// 9.
Json Server::Impl::block_header(const Json& p) {
  const int64_t height = int_arg(p, 0, "height", std::nullopt, 0, chain.tip());
  const int64_t cp = cp_height_arg(p, 1, height, chain.tip());
  const std::string hex = to_hex(chain.header(static_cast<int>(height)));
  if (cp == 0) return hex;
  Json out = {{"header", hex}};
  out.update(header_proof(static_cast<size_t>(height), static_cast<size_t>(cp)));
  return out;
}

// As Electrum servers do: `count` is cut to MAX_HEADERS and to the headers there are, and the
// proof is that of the last header returned.
Json Server::Impl::block_headers(const Json& p) {
  const int64_t start = int_arg(p, 0, "start_height", std::nullopt, 0, std::numeric_limits<int>::max());
  const int64_t asked = int_arg(p, 1, "count", std::nullopt, 0, std::numeric_limits<int>::max());
  // With the tip at 100, start 98 and count 10 give min(10, 3) = 3 headers. A start of 150 gives
  // -49, clamped to 0: an empty reply, not an error.
  const int64_t count = std::clamp<int64_t>(std::min<int64_t>(asked, chain.tip() + 1 - start), 0, MAX_HEADERS);
  const int64_t cp = cp_height_arg(p, 2, count > 0 ? start + count - 1 : 0, chain.tip());
  std::string hex;
  // A header is 80 bytes, hence 160 hex digits.
  hex.reserve(static_cast<size_t>(count) * 160);
  for (int64_t h = start; h < start + count; ++h) hex += to_hex(chain.header(static_cast<int>(h)));
  Json out = {{"count", count}, {"hex", std::move(hex)}, {"max", MAX_HEADERS}};
  // With no headers returned there is no last one to prove, so branch and root are left out even
  // if cp_height was given.
  if (cp != 0 && count > 0) out.update(header_proof(static_cast<size_t>(start + count - 1), static_cast<size_t>(cp)));
  return out;
}

Json Server::Impl::transaction_merkle(const Json& p) {
  const std::string txid = txid_arg(p, 0);
  const int64_t height = int_arg(p, 1, "height", std::nullopt, 0, chain.tip());
  const std::vector<Bytes> ids = chain.block_txids(static_cast<int>(height));
  // The txid comes in display order, while block_txids gives internal order, so the bytes are
  // reversed before comparing.
  Bytes wanted = from_hex(txid);
  std::reverse(wanted.begin(), wanted.end());
  for (size_t pos = 0; pos < ids.size(); ++pos) {
    if (ids[pos] != wanted) continue;
    return {{"block_height", height}, {"merkle", display_list(merkle_branch(ids, pos))}, {"pos", pos}};
  }
  // Reached only when the named block lacks the transaction. The lookup serves to tell three
  // errors apart: unknown, not yet in a block, or in another block.
  const std::optional<Json> tx = chain.transaction(txid, true);
  if (!tx) throw RpcError{BAD_REQUEST, "No transaction " + txid};
  if (!tx->contains("height")) throw RpcError{BAD_REQUEST, "Transaction " + txid + " is not in a block yet"};
  throw RpcError{BAD_REQUEST, "Transaction " + txid + " is in block " + std::to_string((*tx)["height"].get<int>()) +
                                  ", not in block " + std::to_string(height)};
}

Json Server::Impl::id_from_pos(const Json& p) {
  const int64_t height = int_arg(p, 0, "height", std::nullopt, 0, chain.tip());
  const std::vector<Bytes> ids = chain.block_txids(static_cast<int>(height));
  const int64_t pos = int_arg(p, 1, "tx_pos", std::nullopt, 0, std::numeric_limits<int64_t>::max());
  const bool merkle = bool_arg(p, 2, "merkle");
  // int_arg has already refused negative positions, so the cast to unsigned cannot wrap.
  if (static_cast<uint64_t>(pos) >= ids.size())
    throw RpcError{BAD_REQUEST, "Block " + std::to_string(height) + " holds " + std::to_string(ids.size()) +
                                    " transactions, none at position " + std::to_string(pos)};
  const std::string id = display_hex(ids[static_cast<size_t>(pos)]);
  if (!merkle) return id;
  return {{"tx_hash", id}, {"merkle", display_list(merkle_branch(ids, static_cast<size_t>(pos)))}};
}

// Without a session, as when called through Server::handle_request, this only returns the status
// and registers nothing. Subscribing again to the same scripthash is not counted twice and skips
// both limits.
Json Server::Impl::subscribe(Session* s, const Json& p) {
  const std::string sh = scripthash_arg(p);
  Json status = chain.status(sh);
  if (!s) return status;
  auto it = s->subscriptions.find(sh);
  if (it == s->subscriptions.end()) {
    // Both limits are checked before anything is inserted, so a refused request leaves the map and
    // the counter as they were.
    if (s->subscriptions.size() >= limits.subscriptions)
      throw RpcError{BAD_REQUEST, "Too many subscriptions on this connection (at most " +
                                      with_separators(limits.subscriptions) + ")"};
    if (subscriptions >= limits.all_subscriptions)
      throw RpcError{BAD_REQUEST, "Too many subscriptions on this server (at most " +
                                      with_separators(limits.all_subscriptions) + ")"};
    it = s->subscriptions.emplace(sh, nullptr).first;
    // Must stay equal to the sizes of the sessions' maps added up, as release subtracts a whole
    // map's size from it.
    ++subscriptions;
  }
  // publish compares against this value and stays silent while the status equals the one the
  // client was last given.
  it->second = status;
  return status;
}

}  // namespace zut::devnet
