// The chain of the local network: blocks whose headers meet their target, the coin set, the
// mempool and the per-script history an Electrum server serves, with a node's consensus and
// default relay rules on every broadcast. Plain code without sockets; the server (server.cpp)
// calls it from its one thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/amount.h"
#include "core/common.h"
#include "core/json.h"
#include "core/transaction.h"
#include "devnet/blocks.h"

namespace zut::devnet {

inline constexpr int DEFAULT_HEIGHT = 60'000;

// A broadcast the node refuses: what() is the short reason, optionally followed by a detail in
// parentheses ("mandatory-script-verify-flag-failed (signature does not verify)").
struct Refusal : Error {
  Refusal(std::string reason_, int code_, const std::string& detail = "")
      : Error(detail.empty() ? reason_ : reason_ + " (" + detail + ")"), reason(std::move(reason_)), code(code_) {}
  std::string reason;
  int code;  // bitcoind's RPC error code
};

// Bitcoin's merkle tree over 32-byte hashes in internal byte order, the last hash of an odd
// level paired with itself. The root of no leaves is 32 zero bytes.
Bytes merkle_root(std::vector<Bytes> leaves);
// The hashes that lead leaf `index` to the root, from the leaves up; InvalidValue for an index
// outside the leaves.
std::vector<Bytes> merkle_branch(std::vector<Bytes> leaves, size_t index);

class Chain {
 public:
  // Heights 0 .. base_height exist at once, the same for every base height: block 0 is the
  // genesis, block 1's coinbase holds the faucet's coins, the others' coinbases claim nothing.
  // Their nonces come from the shipped table; heights beyond it are searched (said on stderr).
  // InvalidValue for a base height below 1.
  explicit Chain(int base_height = DEFAULT_HEIGHT);

  int tip() const { return static_cast<int>(_hashes.size()) - 1; }
  int base_height() const { return _base; }
  // The 80-byte header of a block; InvalidValue outside 0 .. tip.
  Bytes header(int height) const;
  uint32_t block_time(int height) const;
  // The median of the times of the block at `height` and the ten before it (as many as exist).
  int64_t median_time_past(int height) const;
  // Display-order hex of a block's hash; block 0's is the network's genesis.
  std::string block_hash(int height) const;
  // The txids of a block in its order (coinbase first), internal byte order: the leaves of its
  // header's merkle root. InvalidValue outside 0 .. tip.
  std::vector<Bytes> block_txids(int height) const;

  // Checks `raw` as a node would (consensus, bitcoind's default standardness, finality and
  // BIP68 against the next block) and puts it in the mempool; returns its txid. A transaction
  // already in the mempool gives its txid again. Refusal otherwise; a refusal changes nothing.
  std::string accept(ByteView raw, bool check_signatures = true);
  // Mines n blocks, the first taking the whole mempool; each coinbase pays `coinbase_script`
  // (the faucet when empty) the subsidy and the fees, and each header's nonce is searched.
  // Times: `time` for the first block and one second more for each next (0: now, or a second
  // after the tip when that is later). InvalidValue for a time not after the tip's. Returns the
  // new tip.
  int mine(int n, ByteView coinbase_script = {}, uint32_t time = 0);
  // A confirmed coin of `value` for `script`, paid by the faucet and mined at once with the
  // mempool. Returns (txid, output index). InvalidValue when the faucet cannot pay it.
  std::pair<std::string, uint32_t> fund(ByteView script, int64_t value);
  // Drops the last `depth` mined blocks; their transactions go back to the mempool, ahead of
  // it, when they are still valid. InvalidValue for a depth outside 1 .. mined blocks.
  int reorg(int depth);

  // Electrum views of one scripthash.
  Json balance(const std::string& scripthash) const;
  Json listunspent(const std::string& scripthash) const;
  Json history(const std::string& scripthash) const;
  // The protocol's status: sha256 over "txid:height:" of every history entry; null when empty.
  Json status(const std::string& scripthash) const;
  // Raw hex or the decoded object; nullopt for an unknown txid. Knows every block's
  // transactions, base blocks' coinbases included.
  std::optional<Json> transaction(const std::string& txid, bool verbose) const;
  bool in_mempool(const std::string& txid) const;
  size_t mempool_size() const { return _mempool.size(); }

  // Scripthashes whose history changed since the last call, and whether the tip moved.
  std::set<std::string> take_touched();
  bool take_tip_changed();

  // The chain as JSON (base height, blocks with their time, nonce and transactions, mempool) and
  // back. from_state replays every block as a node would: InvalidValue "Bad state: ..." for
  // anything it cannot, among them a nonce that misses the target (an absent one is searched),
  // a time not after the block before, a coinbase without its height or paying more than the
  // block's reward and fees, and values or totals above MAX_MONEY.
  Json to_state() const;
  static Chain from_state(const Json& state);

  // The faucet's key and script, so that tests can spend what it pays to itself.
  static const Bytes& faucet_script();

 private:
  struct Block {
    Bytes header;
    uint32_t time;
    std::vector<Bytes> raws;
    int64_t issued;  // what the coinbase claims beyond the fees
  };
  struct TxEntry {
    Transaction tx;
    Bytes raw;
    int height = 0;    // 0 while in the mempool
    uint64_t pos = 0;  // position in its block, or arrival number in the mempool
    bool coinbase = false;
    int64_t fee = 0;
    std::vector<std::string> scripthashes;
  };
  struct Coin {
    int64_t value;
    Bytes script;
    std::string sh;
    int height;
    bool coinbase;
    std::string spent_by;
  };
  using Outpoint = std::pair<std::string, uint32_t>;

  // A base block's coinbase by the first 8 bytes of its txid (internal order); block 1's is
  // in _txs, as its coins are spendable.
  struct CoinbaseKey {
    uint64_t prefix;
    int32_t height;
  };

  int _base;
  std::vector<std::array<uint8_t, 32>> _hashes;           // every height
  std::vector<Block> _blocks;                             // heights base+1 .. tip
  std::vector<uint32_t> _searched_nonces;                 // base heights from nonce_table_heights() on
  std::vector<std::pair<int, uint32_t>> _escaped_nonces;  // table heights whose nonce is 255 or more
  std::vector<CoinbaseKey> _coinbases;                    // sorted by prefix
  Bytes _premine_raw;
  std::unordered_map<std::string, TxEntry> _txs;
  std::map<Outpoint, Coin> _coins;
  std::unordered_map<std::string, std::vector<Outpoint>> _coins_by_sh;
  std::unordered_map<std::string, std::vector<std::string>> _history_by_sh;
  std::vector<std::string> _mempool;
  uint64_t _arrivals = 0;
  std::set<std::string> _touched;
  bool _tip_changed = false;

  uint32_t base_nonce(int height) const;
  int64_t issued() const;
  void connect(Transaction tx, Bytes raw, int height, uint64_t pos, bool coinbase);
  std::string check_and_add(Transaction tx, Bytes raw, bool check_signatures);
  void check_locks(const Transaction& tx, const std::vector<const Coin*>& spent) const;
  void replay();
  // InvalidValue when a given nonce misses the target; none given: searched.
  void append_block(std::vector<Bytes> raws, uint32_t time, std::optional<uint32_t> nonce = std::nullopt);
  bool unconfirmed_parent(const TxEntry& e) const;
  const TxEntry* entry(const std::string& txid) const;
  std::optional<TxEntry> base_coinbase_entry(const std::string& txid) const;
  // `height`: the block's, absent in the mempool.
  Json render(const std::string& txid, const TxEntry& e, std::optional<int> height, bool verbose) const;
};

}  // namespace zut::devnet
