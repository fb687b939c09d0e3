// The simulated chain of the local network: blocks, the coin set, the mempool and the
// per-script history an Electrum server serves, with a node's checks on every broadcast.
// Plain code without sockets; the server (server.cpp) calls it from its one thread.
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
#include "core/network/protocol.h"
#include "core/transaction.h"

namespace zut::devnet {

inline constexpr int64_t BLOCK_SUBSIDY = 50 * COIN;
inline constexpr int64_t FAUCET_SUPPLY = 10'000'000 * COIN;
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
  // Heights 0 .. base_height exist at once: empty blocks, except block 1, whose coinbase holds
  // the faucet's coins. InvalidValue for a base height below 1.
  explicit Chain(int base_height = DEFAULT_HEIGHT);

  int tip() const { return static_cast<int>(_hashes.size()) - 1; }
  int base_height() const { return _base; }
  // The 80-byte header of a block; InvalidValue outside 0 .. tip.
  Bytes header(int height) const;
  uint32_t block_time(int height) const;
  // Display-order hex of a block's hash; block 0's is the network's genesis.
  std::string block_hash(int height) const;
  // The txids of a block in its order (coinbase first), internal byte order: the leaves of its
  // header's merkle root. InvalidValue outside 0 .. tip.
  std::vector<Bytes> block_txids(int height) const;

  // Checks `raw` as a node would and puts it in the mempool; returns its txid. A transaction
  // already in the mempool gives its txid again. Refusal otherwise; a refusal changes nothing.
  std::string accept(ByteView raw, bool check_signatures = true);
  // Mines n blocks, the first taking the whole mempool; each coinbase pays `coinbase_script`
  // (the faucet when empty) the subsidy and the fees. `time` 0 means now. Returns the new tip.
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
  // Raw hex or the decoded object; nullopt for an unknown txid.
  std::optional<Json> transaction(const std::string& txid, bool verbose) const;
  bool in_mempool(const std::string& txid) const;
  size_t mempool_size() const { return _mempool.size(); }

  // Scripthashes whose history changed since the last call, and whether the tip moved.
  std::set<std::string> take_touched();
  bool take_tip_changed();

  // The chain as JSON (base height, blocks with their time and transactions, mempool) and back.
  // from_state: InvalidValue "Bad state: ..." for anything it cannot replay.
  Json to_state() const;
  static Chain from_state(const Json& state);

  // The faucet's key and script, so that tests can spend what it pays to itself.
  static const Bytes& faucet_script();

 private:
  struct Block {
    Bytes header;
    std::array<uint8_t, 32> hash;  // internal byte order
    uint32_t time;
    std::vector<Bytes> raws;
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

  int _base;
  std::vector<std::array<uint8_t, 32>> _hashes;  // every height
  std::vector<Block> _blocks;                    // heights base+1 .. tip
  Bytes _premine_raw;
  std::unordered_map<std::string, TxEntry> _txs;
  std::map<Outpoint, Coin> _coins;
  std::unordered_map<std::string, std::vector<Outpoint>> _coins_by_sh;
  std::unordered_map<std::string, std::vector<std::string>> _history_by_sh;
  std::vector<std::string> _mempool;
  uint64_t _arrivals = 0;
  std::set<std::string> _touched;
  bool _tip_changed = false;

  Bytes virtual_header(int height) const;
  void connect(Transaction tx, Bytes raw, int height, uint64_t pos, bool coinbase);
  std::string check_and_add(Transaction tx, Bytes raw, bool check_signatures);
  void replay();
  void append_block(std::vector<Bytes> raws, uint32_t time);
  bool unconfirmed_parent(const TxEntry& e) const;
  const TxEntry* entry(const std::string& txid) const;
};

}  // namespace zut::devnet
