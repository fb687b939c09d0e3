/*
 * Keeps a small proof-of-work chain in memory and answers wallet queries about it. Base heights
 * are rebuilt on demand from fixed formulas and nonces, while blocks mined later are stored raw. A
 * broadcast passes from accept through check_and_add to connect, which records the transaction,
 * its coins and the scripts it touches; mine then moves the mempool into a block through
 * append_block. The coin set, history and transaction map are derived data: replay rebuilds them
 * from the stored blocks after a reorg. Height 0 marks a mempool entry throughout, so these maps
 * must agree on it.
 */
#include "devnet/chain.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>

#include "core/crypto.h"
#include "core/network.h"
#include "core/transaction/parse.h"
#include "devnet/policy.h"

namespace zut::devnet {

namespace {

// A flat fee, whatever the size of the transaction; fund takes it from the faucet coin on top of
// the amount paid.
constexpr int64_t FAUCET_FEE = 2'000;

std::array<uint8_t, 32> to_array(ByteView b) {
  std::array<uint8_t, 32> a{};
  // Copies exactly 32 bytes without looking at the length, so the caller must pass a view of at
  // least 32.
  std::copy_n(b.begin(), 32, a.begin());
  return a;
}

// Internal byte order of a display-order id.
Bytes internal(const std::string& display_hex) {
  Bytes b = from_hex(display_hex);
  std::reverse(b.begin(), b.end());
  return b;
}

std::string display(ByteView internal_order) {
  Bytes b(internal_order.begin(), internal_order.end());
  std::reverse(b.begin(), b.end());
  return to_hex(b);
}

// Reads the first 8 bytes with the lowest byte first: 01 02 followed by zeros gives 0x0201. The
// sort in the constructor and the search in base_coinbase_entry must both use this value on ids in
// internal order, or lookups miss.
uint64_t prefix_of(ByteView id) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{id[i]} << (8 * i);
  return v;
}

const std::string NULL_TXID(64, '0');

bool is_null_prevout(const TxInput& in) { return in.vout == 0xffffffff && in.txid == NULL_TXID; }

// Depends on the height alone, so base headers come out the same on each run. The time is part of
// the hashed header: another spacing would change the base hashes and the nonces that fit them.
uint32_t base_time(int height) { return BASE_TIME + 60 * static_cast<uint32_t>(height); }

uint32_t now_seconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Kind and address of an output script, as a block explorer shows them.
std::pair<std::string, std::optional<std::string>> describe(ByteView s) {
  // Whatever script_to_address recognizes is told apart by its first byte alone: 0x76 (OP_DUP)
  // opens a pubkey-hash script, and the rest is labelled a v0 key hash. The cases below see only
  // scripts for which it gave no address.
  if (auto a = script_to_address(s, ZUT_DEVNET)) return {s[0] == 0x76 ? "pubkeyhash" : "witness_v0_keyhash", a};
  if (s.size() == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87)
    return {"scripthash", base58check_encode(ZUT_DEVNET.p2sh_prefix, s.subspan(2, 20))};
  // The shape of a witness program: a version opcode, then one push that covers the whole rest.
  // For a 34-byte script s[1] must be 32. Opcode 0x52 gives version 2, as 0x52 - 0x50 = 2, and
  // version 2 takes its own address prefix.
  if (s.size() >= 4 && s.size() <= 42 && s[1] == s.size() - 2 && (s[0] == 0x00 || (s[0] >= 0x51 && s[0] <= 0x60))) {
    const int ver = s[0] == 0 ? 0 : s[0] - 0x50;
    const std::string hrp = ver == 2 ? ZUT_DEVNET.pq_hrp.value_or("zut") : ZUT_DEVNET.segwit_hrp.value_or("zut");
    const std::string type = ver == 2 && s.size() == 22 ? "witness_v2_pqkeyhash"
                             : ver == 0                 ? "witness_v0_scripthash"
                                                        : "witness_unknown";
    return {type, bech32_encode(hrp, ver, s.subspan(2))};
  }
  if (!s.empty() && s[0] == 0x6a) return {"nulldata", std::nullopt};
  return {"nonstandard", std::nullopt};
}

// Whole coins as a floating-point number, for the decoded transaction only. The balance,
// listunspent and history views keep integer amounts.
Json coins_value(int64_t v) { return static_cast<double>(v) / static_cast<double>(COIN); }

}  // namespace

Bytes merkle_root(std::vector<Bytes> level) {
  if (level.empty()) return Bytes(32, 0);
  while (level.size() > 1) {
    // Three leaves a, b, c become a, b, c, c, which hash to two parents and then to one root. A
    // single leaf skips the loop and is its own root.
    if (level.size() % 2) level.push_back(level.back());
    std::vector<Bytes> next;
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(dsha256(concat(level[i], level[i + 1])));
    level = std::move(next);
  }
  return level[0];
}

std::vector<Bytes> merkle_branch(std::vector<Bytes> level, size_t index) {
  if (index >= level.size()) throw InvalidValue("No leaf " + std::to_string(index));
  std::vector<Bytes> branch;
  while (level.size() > 1) {
    if (level.size() % 2) level.push_back(level.back());
    // Flipping the lowest bit gives the sibling, which exists because the level was just padded to
    // an even length. For leaf 2 of three, the sibling is slot 3, a copy of leaf 2 itself; the
    // index then halves to 1, whose sibling is 0, so the branch holds two hashes. A single leaf
    // has an empty branch.
    branch.push_back(level[index ^ 1]);
    std::vector<Bytes> next;
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(dsha256(concat(level[i], level[i + 1])));
    level = std::move(next);
    index /= 2;
  }
  return branch;
}

const Bytes& Chain::faucet_script() { return devnet::faucet_script(); }

Chain::Chain(int base_height) : _base(base_height) {
  if (base_height < 1) throw InvalidValue("The start height must be at least 1");
  // Kept for the life of the chain, because replay connects it first each time and must find it
  // set when called below.
  _premine_raw = base_coinbase(1);
  const int table = nonce_table_heights();
  if (base_height >= table)
    std::cerr << "zut-devnet: heights " << table << " to " << base_height
              << " are beyond the table of nonces; searching them (about 0.7 ms each)" << std::endl;
  _hashes.reserve(static_cast<size_t>(base_height) + 1);
  _coinbases.reserve(static_cast<size_t>(base_height));
  Bytes prev(32, 0);
  for (int h = 0; h <= base_height; ++h) {
    const Bytes txid = dsha256(base_coinbase(h));
    const auto known = table_nonce(h);
    Bytes header = block_header(prev, txid, base_time(h), known.value_or(0));
    if (!known) {
      // A height inside the table without a usable nonce is one whose nonce did not fit there, so
      // its search is given NONCE_ESCAPE instead of 0. The search also leaves the nonce it finds
      // in the header, which is hashed right after. The result is remembered so that base_nonce
      // can rebuild the same header later.
      const uint32_t nonce = find_nonce(header, h < table ? NONCE_ESCAPE : 0);
      if (h < table)
        _escaped_nonces.emplace_back(h, nonce);
      else
        _searched_nonces.push_back(nonce);
    }
    prev = dsha256(header);
    // The double SHA-256 is at hand anyway; scrypt of the table is left to its test.
    if (known && !meets_target(prev, BITS))
      throw InternalError("The shipped nonce of height " + std::to_string(h) + " misses the target");
    _hashes.push_back(to_array(prev));
    // Height 1 is left out because replay puts its coinbase into _txs, where transaction looks
    // first.
    if (h != 1) _coinbases.push_back({prefix_of(txid), h});
  }
  // base_coinbase_entry does a binary search on this order. Equal prefixes may stand in any order,
  // since it compares the full id of each.
  std::sort(_coinbases.begin(), _coinbases.end(),
            [](const CoinbaseKey& a, const CoinbaseKey& b) { return a.prefix < b.prefix; });
  // No block is mined yet, so this connects only the coinbase of block 1. That marks its script as
  // touched, which is cleared so that a new chain reports no changes.
  replay();
  _touched.clear();
}

uint32_t Chain::base_nonce(int height) const {
  if (auto n = table_nonce(height)) return *n;
  // The constructor pushes these in height order starting at the end of the table, so the offset
  // is the index: with a table of 100 heights, height 103 is at index 3. The height must not
  // exceed the base height.
  if (height >= nonce_table_heights()) return _searched_nonces[height - nonce_table_heights()];
  for (const auto& [h, n] : _escaped_nonces)
    if (h == height) return n;
  throw InternalError("No nonce for height " + std::to_string(height));
}

Bytes Chain::header(int height) const {
  if (height < 0 || height > tip()) throw InvalidValue("Height out of range: " + std::to_string(height));
  // Mined blocks start one above the base: with a base of 100, height 101 is _blocks[0]. Lower
  // headers are not stored but rebuilt from the previous hash, the coinbase, the time and the
  // nonce, and must match byte for byte what the constructor hashed.
  if (height > _base) return _blocks[height - _base - 1].header;
  const Bytes prev = height == 0 ? Bytes(32, 0) : Bytes(_hashes[height - 1].begin(), _hashes[height - 1].end());
  return block_header(prev, dsha256(base_coinbase(height)), base_time(height), base_nonce(height));
}

uint32_t Chain::block_time(int height) const {
  if (height < 0 || height > tip()) throw InvalidValue("Height out of range: " + std::to_string(height));
  return height > _base ? _blocks[height - _base - 1].time : base_time(height);
}

int64_t Chain::median_time_past(int height) const {
  std::vector<uint32_t> times;
  for (int h = std::max(0, height - 10); h <= height; ++h) times.push_back(block_time(h));
  std::sort(times.begin(), times.end());
  // With eleven times this is the sixth smallest. Near the start there are fewer: height 3 has
  // four times and index 2 picks the third, the upper of the two middle ones.
  return times[times.size() / 2];
}

std::string Chain::block_hash(int height) const {
  if (height < 0 || height > tip()) throw InvalidValue("Height out of range: " + std::to_string(height));
  return display(_hashes[height]);
}

std::vector<Bytes> Chain::block_txids(int height) const {
  if (height < 0 || height > tip()) throw InvalidValue("Height out of range: " + std::to_string(height));
  if (height <= _base) return {dsha256(base_coinbase(height))};
  std::vector<Bytes> ids;
  for (const auto& raw : _blocks[height - _base - 1].raws)
    ids.push_back(dsha256(parse_transaction(raw).serialize(false)));
  return ids;
}

int64_t Chain::issued() const {
  int64_t total = FAUCET_SUPPLY;
  // A block's share is what its coinbase pays minus the fees, so it is negative when a coinbase
  // claims less than the fees.
  for (const auto& b : _blocks) total += b.issued;
  return total;
}

// The pointer leads into _txs. It survives later insertions, but replay clears the map and ends
// its life.
const Chain::TxEntry* Chain::entry(const std::string& txid) const {
  auto it = _txs.find(txid);
  return it == _txs.end() ? nullptr : &it->second;
}

bool Chain::in_mempool(const std::string& txid) const {
  auto e = entry(txid);
  return e && e->height == 0;
}

// Adds a transaction whose inputs are known to exist and be unspent.
void Chain::connect(Transaction tx, Bytes raw, int height, uint64_t pos, bool coinbase) {
  // Taken before tx is moved into the entry at the end, as the coins, the history and the map are
  // all keyed by it.
  const std::string txid = tx.txid();
  TxEntry e;
  std::set<std::string> shs;
  int64_t in = 0, out = 0;
  if (!coinbase) {
    for (const auto& i : tx.inputs) {
      auto it = _coins.find({i.txid, i.vout});
      if (it == _coins.end() || !it->second.spent_by.empty())
        throw InvalidValue("Bad state: input " + i.txid + " missing or spent");
      // A spent coin is marked, not erased: check_and_add tells a mempool conflict from a mined
      // spend by it, balance needs the spender, and render shows the value and address of inputs
      // from it.
      it->second.spent_by = txid;
      in += it->second.value;
      shs.insert(it->second.sh);
    }
  }
  for (uint32_t n = 0; n < tx.outputs.size(); ++n) {
    const auto& o = tx.outputs[n];
    std::string sh = script_to_scripthash(o.script);
    _coins_by_sh[sh].push_back({txid, n});
    // With height 0 the outputs of a mempool transaction are coins at once, so the next broadcast
    // can spend them before they are mined.
    _coins[{txid, n}] = Coin{o.value, o.script, sh, height, coinbase, ""};
    out += o.value;
    shs.insert(std::move(sh));
  }
  // The set holds each script once even if it both pays and is paid, so its history lists the
  // transaction once. The same list is kept in the entry, so that append_block can mark these
  // scripts again when the transaction is mined.
  for (const auto& sh : shs) {
    _history_by_sh[sh].push_back(txid);
    _touched.insert(sh);
  }
  e.fee = coinbase ? 0 : in - out;
  e.scripthashes.assign(shs.begin(), shs.end());
  e.tx = std::move(tx);
  e.raw = std::move(raw);
  e.height = height;
  e.coinbase = coinbase;
  if (height == 0) {
    e.pos = _arrivals++;
    _mempool.push_back(txid);
  } else {
    e.pos = pos;
  }
  _txs.insert_or_assign(txid, std::move(e));
}

std::string Chain::accept(ByteView raw, bool check_signatures) {
  Transaction tx;
  try {
    tx = parse_transaction(raw);
  } catch (const InvalidValue& e) {
    throw Refusal("TX decode failed", -22, e.what());
  }
  // Witness form without witness data: the form has one reading only when some stack holds items.
  if (tx.serialize().size() != raw.size()) throw Refusal("TX decode failed", -22, "superfluous witness record");
  return check_and_add(std::move(tx), Bytes(raw.begin(), raw.end()), check_signatures);
}

// Checks that need only the transaction come first, then those against the coins. Nothing is
// written before connect at the end, which is what lets a refusal leave the chain unchanged.
std::string Chain::check_and_add(Transaction tx, Bytes raw, bool check_signatures) {
  if (tx.inputs.empty()) throw Refusal("bad-txns-vin-empty", -26);
  if (tx.outputs.empty()) throw Refusal("bad-txns-vout-empty", -26);
  int64_t out = 0;
  for (const auto& o : tx.outputs) {
    if (o.value < 0) throw Refusal("bad-txns-vout-negative", -26);
    if (o.value > MAX_MONEY) throw Refusal("bad-txns-vout-toolarge", -26);
    out += o.value;
    if (out > MAX_MONEY) throw Refusal("bad-txns-txouttotal-toolarge", -26);
  }
  std::set<Outpoint> seen;
  for (const auto& i : tx.inputs) {
    if (is_null_prevout(i)) throw Refusal("bad-txns-prevout-null", -26, "a coinbase is made by mining");
    // A repeated outpoint must be caught here: the loop over the coins only reads them, so it
    // would find the same coin unspent twice and count its value twice.
    if (!seen.insert({i.txid, i.vout}).second) throw Refusal("bad-txns-inputs-duplicate", -26);
  }
  const std::string txid = tx.txid();
  if (auto e = entry(txid)) {
    if (e->height == 0) return txid;
    throw Refusal("txn-already-known", -27, "transaction already in block chain");
  }
  // Stripped size times three plus full size: 100 bytes without and 150 with witness data give 300
  // + 150 = 450, the same as four per stripped byte and one per witness byte.
  const auto weight = static_cast<int64_t>(tx.serialize(false).size() * 3 + raw.size());
  if (auto why = standard_failure(tx, weight)) throw Refusal(why->reason, -26, why->detail);
  if (!is_final(tx, tip() + 1, median_time_past(tip()))) throw Refusal("non-final", -26);
  std::vector<const Coin*> spent;
  spent.reserve(tx.inputs.size());
  for (const auto& i : tx.inputs) {
    auto it = _coins.find({i.txid, i.vout});
    if (it == _coins.end()) throw Refusal("bad-txns-inputs-missingorspent", -25, i.txid + ":" + std::to_string(i.vout));
    const Coin& c = it->second;
    if (!c.spent_by.empty()) {
      // A coin taken by another mempool transaction is a conflict with code -26, while one spent
      // in a block is reported like a coin that never existed, with -25.
      if (in_mempool(c.spent_by)) throw Refusal("txn-mempool-conflict", -26, "spent by " + c.spent_by);
      throw Refusal("bad-txns-inputs-missingorspent", -25, i.txid + ":" + std::to_string(i.vout));
    }
    // Entries stay in the order of the inputs, since check_locks and verify_input pair them by
    // index. The pointers stay valid because a std::map does not move its nodes.
    spent.push_back(&c);
  }
  check_locks(tx, spent);
  int64_t in = 0;
  for (const Coin* c : spent) {
    // The depth counts the coin's own block: mined at height 50 with the tip at 60, it is 60 - 50
    // + 1 = 11.
    if (c->coinbase && tip() - c->height + 1 < COINBASE_MATURITY)
      throw Refusal("bad-txns-premature-spend-of-coinbase", -26,
                    "tried to spend coinbase at depth " + std::to_string(tip() - c->height + 1));
    in += c->value;
  }
  if (in < out)
    throw Refusal("bad-txns-in-belowout", -26, "value in " + coins_text(in) + " < value out " + coins_text(out));
  // Only reorg skips this step, for transactions that the chain had already taken.
  if (check_signatures) {
    for (size_t n = 0; n < tx.inputs.size(); ++n) {
      if (auto why = verify_input(tx, n, spent[n]->script, spent[n]->value))
        throw Refusal("mandatory-script-verify-flag-failed", -26, "input " + std::to_string(n) + ": " + *why);
    }
  }
  connect(std::move(tx), std::move(raw), 0, 0, false);
  return txid;
}

// BIP68 against the next block: a coin in the mempool counts as mined in it.
void Chain::check_locks(const Transaction& tx, const std::vector<const Coin*>& spent) const {
  const int next = tip() + 1;
  const int64_t tip_mtp = median_time_past(tip());
  for (size_t n = 0; n < tx.inputs.size(); ++n) {
    // With the tip at 200, a mempool coin counts as mined at 201, and the time its lock starts
    // from is the median at block 200. The clamp to 0 below keeps that lookup in range.
    const int coin_height = spent[n]->height > 0 ? spent[n]->height : next;
    const SequenceLock lock = sequence_lock(tx.version, tx.inputs[n].sequence, coin_height,
                                            median_time_past(std::max(coin_height - 1, 0)));
    // The lock holds the last height and time at which the input is still blocked, so an equal
    // value refuses too.
    if (lock.height >= next || lock.time >= tip_mtp)
      throw Refusal("non-BIP68-final", -26, "input " + std::to_string(n));
  }
}

// The caller passes at least the coinbase, at index 0, and must already have emptied _mempool of
// what the block takes, as this function does not remove the ids. A given nonce that misses the
// target throws before any state changes.
void Chain::append_block(std::vector<Bytes> raws, uint32_t time, std::optional<uint32_t> nonce) {
  const int height = tip() + 1;
  std::vector<Bytes> ids;
  std::vector<Transaction> parsed;
  int64_t paid = 0, fees = 0;
  for (const auto& r : raws) {
    parsed.push_back(parse_transaction(r));
    ids.push_back(dsha256(parsed.back().serialize(false)));
  }
  for (const auto& o : parsed[0].outputs) paid += o.value;
  Bytes header = block_header(Bytes(_hashes.back().begin(), _hashes.back().end()), merkle_root(ids), time,
                              nonce.value_or(0));
  if (!nonce)
    find_nonce(header);
  else if (!header_meets_target(header))
    throw InvalidValue("block " + std::to_string(height) + "'s nonce misses the target");
  // This raises tip() by one, which is why the height was fixed at the top.
  _hashes.push_back(to_array(dsha256(header)));
  for (size_t i = 0; i < raws.size(); ++i) {
    const std::string txid = display(ids[i]);
    auto it = _txs.find(txid);
    // Transactions that came through accept only change from height 0 to this one, with their
    // coins. The others, such as the coinbase, are connected here for the first time. Block order
    // matters, as a parent's coins must exist before a child spends them.
    if (it != _txs.end() && it->second.height == 0) {
      // From the mempool: the transaction and its outputs are now in this block.
      it->second.height = height;
      it->second.pos = i;
      fees += it->second.fee;
      for (uint32_t n = 0; n < it->second.tx.outputs.size(); ++n) _coins.at({txid, n}).height = height;
      _touched.insert(it->second.scripthashes.begin(), it->second.scripthashes.end());
    } else {
      connect(std::move(parsed[i]), raws[i], height, i, i == 0);
      if (i > 0) fees += _txs.at(txid).fee;
    }
  }
  // Comes last because connect copies from raws in the loop, and the fees are complete only after
  // it.
  _blocks.push_back(Block{std::move(header), time, std::move(raws), paid - fees});
  _tip_changed = true;
}

int Chain::mine(int n, ByteView coinbase_script, uint32_t time) {
  if (n < 1) throw InvalidValue("Block count must be at least 1");
  if (time && time <= block_time(tip()))
    throw InvalidValue("Block time " + std::to_string(time) + " is not after the tip's");
  // Added in 64 bits so that the sum cannot wrap: a time of 4294967295 with two blocks gives
  // 4294967296 and is refused.
  if (time && static_cast<uint64_t>(time) + static_cast<uint64_t>(n - 1) > UINT32_MAX)
    throw InvalidValue("Block times past the end of 32 bits");
  const Bytes& pay = coinbase_script.empty() ? faucet_script() : Bytes(coinbase_script.begin(), coinbase_script.end());
  for (int k = 0; k < n; ++k) {
    const uint32_t last = block_time(tip());
    if (!time && last == UINT32_MAX) throw InvalidValue("Block times past the end of 32 bits");
    int64_t fees = 0;
    // Slot 0 is held for the coinbase, which can be built only once the fees of the mempool are
    // summed. The ids are in arrival order, so parents come before their children.
    std::vector<Bytes> raws(1);
    for (const auto& id : _mempool) {
      const TxEntry& e = _txs.at(id);
      fees += e.fee;
      raws.push_back(e.raw);
    }
    // Emptied before append_block, as that requires. Further blocks of the same call then hold
    // only a coinbase.
    _mempool.clear();
    // The subsidy stops where it would take the supply past MAX_MONEY.
    const int64_t reward = std::min(block_reward(tip() + 1), MAX_MONEY - issued());
    raws[0] = coinbase_raw(tip() + 1, pay, reward + fees);
    // Taking at least one second more than the tip keeps times strictly rising even when several
    // blocks are mined within one second, which from_state demands on loading.
    const uint32_t t = time ? time + static_cast<uint32_t>(k) : std::max(now_seconds(), last + 1);
    append_block(std::move(raws), t);
  }
  return tip();
}

std::pair<std::string, uint32_t> Chain::fund(ByteView script, int64_t value) {
  if (value <= 0 || value > MAX_MONEY) throw InvalidValue("Amount out of range: " + std::to_string(value));
  const std::string faucet_sh = script_to_scripthash(faucet_script());
  const Outpoint* best = nullptr;
  int64_t best_value = 0;
  // Picks the largest single coin that is confirmed, unspent and, for a coinbase, mature. The
  // pointer leads into this list, which accept can grow with the change output, so it is read only
  // before that call.
  for (const auto& op : _coins_by_sh[faucet_sh]) {
    const Coin& c = _coins.at(op);
    if (!c.spent_by.empty() || c.height == 0) continue;
    if (c.coinbase && tip() - c.height + 1 < COINBASE_MATURITY) continue;
    if (c.value > best_value) {
      best = &op;
      best_value = c.value;
    }
  }
  // Coins are not combined, so one must cover amount and fee: a coin of 10,000 can pay 5,000, as
  // that needs 7,000, and 3,000 go back to the faucet.
  if (!best || best_value < value + FAUCET_FEE)
    throw InvalidValue("The faucet cannot pay " + coins_text(value) + " ZUT");
  Transaction tx;
  tx.add_input(TxInput(best->first, best->second));
  tx.add_output(TxOutput(value, Bytes(script.begin(), script.end())));
  const int64_t change = best_value - value - FAUCET_FEE;
  if (change > 0) tx.add_output(TxOutput(change, faucet_script()));
  // The coin's value goes in because a version 0 witness signature commits to the amount it
  // spends.
  tx.sign_input_p2wpkh(0, devnet::faucet_key(), privkey_to_pubkey(devnet::faucet_key()), best_value);
  const std::string txid = accept(tx.serialize());
  mine(1);
  // The payment was added before the change, so its output index is 0.
  return {txid, 0};
}

// Rebuilds the derived maps from the premine and _blocks. The mempool is lost, so a caller that
// wants it back must copy the raw transactions first, as reorg does. _touched is left alone, and
// the arrival counter goes on rising.
void Chain::replay() {
  _txs.clear();
  _coins.clear();
  _coins_by_sh.clear();
  _history_by_sh.clear();
  _mempool.clear();
  connect(parse_transaction(_premine_raw), _premine_raw, 1, 0, true);
  for (size_t b = 0; b < _blocks.size(); ++b) {
    const int height = _base + 1 + static_cast<int>(b);
    for (size_t i = 0; i < _blocks[b].raws.size(); ++i)
      connect(parse_transaction(_blocks[b].raws[i]), _blocks[b].raws[i], height, i, i == 0);
  }
}

int Chain::reorg(int depth) {
  if (depth < 1 || depth > static_cast<int>(_blocks.size()))
    throw InvalidValue("Reorg depth must be 1 to " + std::to_string(_blocks.size()));
  std::vector<Bytes> pending;
  // With five mined blocks and depth 2 this visits indices 3 and 4. The first transaction of each
  // is skipped, because a coinbase is valid only in its own block. Going from the oldest block to
  // the mempool keeps parents ahead of children.
  for (size_t b = _blocks.size() - depth; b < _blocks.size(); ++b)
    pending.insert(pending.end(), _blocks[b].raws.begin() + 1, _blocks[b].raws.end());
  for (const auto& id : _mempool) pending.push_back(_txs.at(id).raw);
  // Done before replay clears the history, as a script whose only transactions vanish would
  // otherwise never be reported.
  for (const auto& [sh, list] : _history_by_sh) _touched.insert(sh);
  _blocks.resize(_blocks.size() - depth);
  _hashes.resize(_hashes.size() - depth);
  replay();
  // Signatures do not depend on the chain; what may fail now is a spent coin that is gone.
  for (auto& raw : pending) {
    try {
      // Finality, relative locks and coinbase maturity are tested again too, now against the lower
      // tip. A refused transaction is dropped, and later ones that spend its outputs then fail as
      // well.
      check_and_add(parse_transaction(raw), raw, false);
    } catch (const Refusal&) {
    }
  }
  _tip_changed = true;
  return tip();
}

bool Chain::unconfirmed_parent(const TxEntry& e) const {
  if (e.coinbase) return false;
  for (const auto& i : e.tx.inputs)
    if (in_mempool(i.txid)) return true;
  return false;
}

Json Chain::balance(const std::string& sh) const {
  int64_t confirmed = 0, unconfirmed = 0;
  if (auto it = _coins_by_sh.find(sh); it != _coins_by_sh.end()) {
    for (const auto& op : it->second) {
      const Coin& c = _coins.at(op);
      const TxEntry* spender = c.spent_by.empty() ? nullptr : entry(c.spent_by);
      // A confirmed coin of 50 spent in the mempool with 30 coming back shows confirmed 50 and
      // unconfirmed -50 + 30 = -20. A coin that a mined transaction spent adds nothing, nor does a
      // mempool coin that is already spent.
      if (c.height > 0) {
        if (!spender || spender->height == 0) confirmed += c.value;
        if (spender && spender->height == 0) unconfirmed -= c.value;
      } else if (!spender) {
        unconfirmed += c.value;
      }
    }
  }
  return {{"confirmed", confirmed}, {"unconfirmed", unconfirmed}};
}

Json Chain::listunspent(const std::string& sh) const {
  std::vector<std::pair<const Outpoint*, const Coin*>> list;
  if (auto it = _coins_by_sh.find(sh); it != _coins_by_sh.end())
    for (const auto& op : it->second)
      if (const Coin& c = _coins.at(op); c.spent_by.empty()) list.push_back({&op, &c});
  // Mempool coins have height 0 but belong after the confirmed ones, so they sort as the largest
  // height. A coin spent only in the mempool is already left out above.
  auto key = [](const Coin* c) { return c->height > 0 ? c->height : std::numeric_limits<int>::max(); };
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return key(a.second) < key(b.second); });
  Json out = Json::array();
  for (const auto& [op, c] : list)
    out.push_back({{"tx_hash", op->first}, {"tx_pos", op->second}, {"height", c->height}, {"value", c->value}});
  return out;
}

Json Chain::history(const std::string& sh) const {
  auto it = _history_by_sh.find(sh);
  if (it == _history_by_sh.end()) return Json::array();
  std::vector<std::pair<const std::string*, const TxEntry*>> rows;
  for (const auto& id : it->second) rows.push_back({&id, &_txs.at(id)});
  // The stored list is in order of connection, which is not block order: a mempool transaction is
  // connected before the coinbase of the block that takes it, yet the coinbase has position 0. The
  // status hash depends on the order, so it must be exact: confirmed by height and position, then
  // the mempool by arrival.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const TxEntry &x = *a.second, &y = *b.second;
    if ((x.height == 0) != (y.height == 0)) return y.height == 0;
    if (x.height != y.height) return x.height < y.height;
    return x.pos < y.pos;
  });
  Json out = Json::array();
  for (const auto& [id, e] : rows) {
    if (e->height > 0) {
      out.push_back({{"tx_hash", *id}, {"height", e->height}});
    } else {
      // Electrum's convention: -1 when an input comes from another mempool transaction, 0 when all
      // parents are confirmed.
      out.push_back({{"tx_hash", *id}, {"height", unconfirmed_parent(*e) ? -1 : 0}, {"fee", e->fee}});
    }
  }
  return out;
}

Json Chain::status(const std::string& sh) const {
  Json h = history(sh);
  if (h.empty()) return nullptr;
  std::string text;
  // Uses the heights as history gives them, so the status changes when a transaction is mined and
  // also when its last unconfirmed parent is.
  for (const auto& row : h)
    text += row["tx_hash"].get<std::string>() + ":" + std::to_string(row["height"].get<int>()) + ":";
  return to_hex(sha256(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

std::optional<Chain::TxEntry> Chain::base_coinbase_entry(const std::string& txid) const {
  if (!is_hex(txid, 64)) return std::nullopt;
  const Bytes id = internal(txid);
  const uint64_t prefix = prefix_of(id);
  auto it = std::lower_bound(_coinbases.begin(), _coinbases.end(), prefix,
                             [](const CoinbaseKey& k, uint64_t p) { return k.prefix < p; });
  // Different ids can share 8 bytes, so each candidate's coinbase is rebuilt and its full hash
  // compared before it counts as found.
  for (; it != _coinbases.end() && it->prefix == prefix; ++it) {
    Bytes raw = base_coinbase(it->height);
    if (dsha256(raw) != id) continue;
    TxEntry e;
    e.tx = parse_transaction(raw);
    e.raw = std::move(raw);
    e.height = it->height;
    e.coinbase = true;
    return e;
  }
  return std::nullopt;
}

std::optional<Json> Chain::transaction(const std::string& txid, bool verbose) const {
  // _txs holds the mempool, the mined blocks and block 1; the other base coinbases are looked up
  // only after that.
  if (const TxEntry* e = entry(txid))
    return render(txid, *e, e->height > 0 ? std::optional<int>(e->height) : std::nullopt, verbose);
  if (auto e = base_coinbase_entry(txid)) return render(txid, *e, e->height, verbose);
  return std::nullopt;
}

Json Chain::render(const std::string& txid, const TxEntry& entry, std::optional<int> height, bool verbose) const {
  const TxEntry* e = &entry;
  if (!verbose) return Json(to_hex(e->raw));
  const Transaction& tx = e->tx;
  const size_t base_size = tx.serialize(false).size();
  const size_t weight = base_size * 3 + e->raw.size();
  Json vin = Json::array();
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    Json row;
    if (e->coinbase) {
      row = {{"coinbase", to_hex(in.script)}};
    } else {
      row = {{"txid", in.txid}, {"vout", in.vout}, {"scriptSig", {{"hex", to_hex(in.script)}}}};
      if (auto c = _coins.find({in.txid, in.vout}); c != _coins.end()) {
        row["value"] = coins_value(c->second.value);
        if (auto [type, addr] = describe(c->second.script); addr) row["address"] = *addr;
      }
      // The witness list may be shorter than the inputs, so the index is checked first.
      if (i < tx.witnesses.size() && !tx.witnesses[i].empty()) {
        Json w = Json::array();
        for (const auto& item : tx.witnesses[i]) w.push_back(to_hex(item));
        row["txinwitness"] = w;
      }
    }
    row["sequence"] = in.sequence;
    vin.push_back(row);
  }
  Json vout = Json::array();
  for (size_t n = 0; n < tx.outputs.size(); ++n) {
    auto [type, addr] = describe(tx.outputs[n].script);
    Json spk = {{"hex", to_hex(tx.outputs[n].script)}, {"type", type}};
    if (addr) {
      spk["address"] = *addr;
      spk["addresses"] = Json::array({*addr});
    }
    vout.push_back({{"value", coins_value(tx.outputs[n].value)}, {"n", n}, {"scriptPubKey", spk}});
  }
  // The virtual size rounds up: a weight of 561 gives (561 + 3) / 4 = 141, not 140.
  Json out = {{"txid", txid},
              {"hash", tx.wtxid()},
              {"version", tx.version},
              {"size", e->raw.size()},
              {"vsize", (weight + 3) / 4},
              {"weight", weight},
              {"locktime", tx.locktime},
              {"vin", vin},
              {"vout", vout},
              {"hex", to_hex(e->raw)}};
  if (!e->coinbase) out["fee"] = coins_value(e->fee);
  if (height) {
    out["blockhash"] = block_hash(*height);
    out["height"] = *height;
    out["blockheight"] = *height;
    // The block itself counts: height 101 under a tip of 105 has five confirmations.
    out["confirmations"] = tip() - *height + 1;
    out["time"] = block_time(*height);
    out["blocktime"] = block_time(*height);
  } else {
    out["confirmations"] = 0;
  }
  return out;
}

// Hands over the set and leaves an empty one, so each change is reported once and a second call
// right after returns nothing.
std::set<std::string> Chain::take_touched() { return std::exchange(_touched, {}); }
bool Chain::take_tip_changed() { return std::exchange(_tip_changed, false); }

// Base blocks are represented by their height alone, as the constructor can make them again. The
// nonces are written so that loading need not search for them, and the mempool keeps its order so
// that parents are accepted before children.
Json Chain::to_state() const {
  Json blocks = Json::array();
  for (const auto& b : _blocks) {
    Json txs = Json::array();
    for (const auto& r : b.raws) txs.push_back(to_hex(r));
    blocks.push_back({{"time", b.time}, {"nonce", header_nonce(b.header)}, {"txs", txs}});
  }
  Json mempool = Json::array();
  for (const auto& id : _mempool) mempool.push_back(to_hex(_txs.at(id).raw));
  return {{"format", "zut-devnet"}, {"version", 2}, {"base_height", _base}, {"blocks", blocks}, {"mempool", mempool}};
}

namespace {

std::optional<uint32_t> u32_member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Signed and unsigned numbers are tested apart, because a negative one read as unsigned would
  // turn into a huge value. The cast below then sees only 0 to 4294967295.
  if (it->is_number_unsigned() ? it->get<uint64_t>() > UINT32_MAX
                               : it->get<int64_t>() < 0 || it->get<int64_t>() > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

// The coinbase of block `height` as a node checks it: one null input whose script (2 to 100
// bytes) starts with the height, values in range. Returns what it pays.
int64_t checked_coinbase(ByteView raw, int height, const std::function<InvalidValue(const std::string&)>& bad) {
  const std::string where = "block " + std::to_string(height) + "'s coinbase";
  const Transaction cb = parse_transaction(raw);
  if (cb.inputs.size() != 1 || !is_null_prevout(cb.inputs[0]))
    throw bad("block " + std::to_string(height) + " starts without a coinbase");
  const Bytes& sig = cb.inputs[0].script;
  const Bytes push = height_push(height);
  // The length test against the push must precede std::equal, which reads as many bytes from the
  // script as the push has.
  if (sig.size() < 2 || sig.size() > 100 || sig.size() < push.size() ||
      !std::equal(push.begin(), push.end(), sig.begin()))
    throw bad(where + " does not start with its height");
  if (cb.serialize().size() != raw.size()) throw bad(where + " has an empty witness record");
  int64_t total = 0;
  for (const auto& o : cb.outputs) {
    if (o.value < 0 || o.value > MAX_MONEY) throw bad(where + " pays a value out of range");
    total += o.value;
    if (total > MAX_MONEY) throw bad(where + " pays more than MAX_MONEY");
  }
  return total;
}

}  // namespace

Chain Chain::from_state(const Json& s) {
  auto bad = [](const std::string& what) { return InvalidValue("Bad state: " + what); };
  if (!s.is_object() || s.value("format", "") != "zut-devnet") throw bad("not a zut-devnet state");
  if (s.value("version", 0) == 1)
    throw bad("version 1 is from before the chain had proof of work; start a new chain (this program reads version 2)");
  if (s.value("version", 0) != 2) throw bad("not a zut-devnet state of version 2");
  if (!s.contains("base_height") || !s["base_height"].is_number_integer()) throw bad("no base height");
  const auto base = s["base_height"].get<int64_t>();
  // Bounds the work of the constructor, which hashes a header for each base height.
  if (base < 1 || base > 10'000'000) throw bad("base height out of range");
  if (!s.contains("blocks") || !s["blocks"].is_array()) throw bad("no blocks");
  Chain c(static_cast<int>(base));
  try {
    for (const auto& b : s["blocks"]) {
      const int height = c.tip() + 1;
      const std::string name = "block " + std::to_string(height);
      const auto time = b.is_object() ? u32_member(b, "time") : std::nullopt;
      if (!time || !b.contains("txs") || !b["txs"].is_array() || b["txs"].empty())
        throw bad(name + " without a time or transactions");
      std::optional<uint32_t> nonce;
      // An absent nonce stays empty and append_block searches for one, while a present but
      // malformed one is an error.
      if (b.contains("nonce") && !(nonce = u32_member(b, "nonce"))) throw bad(name + "'s nonce is not a 32-bit number");
      if (*time <= c.block_time(c.tip())) throw bad(name + "'s time is not after the block before it");
      std::vector<Bytes> raws;
      for (const auto& t : b["txs"]) {
        if (!t.is_string()) throw bad("a transaction that is not hex");
        raws.push_back(from_hex(t.get<std::string>()));
      }
      const int64_t paid = checked_coinbase(raws[0], height, bad);
      // Every block is checked against the coins of those before it as it is added.
      int64_t fees = 0;
      // Each transaction enters the mempool as it is accepted, so a later one in the same block
      // can spend its outputs. The fee is then read from the entry that connect made.
      for (size_t i = 1; i < raws.size(); ++i) fees += c._txs.at(c.accept(raws[i])).fee;
      if (paid > block_reward(height) + fees)
        throw bad(name + "'s coinbase pays " + coins_text(paid) + " ZUT, more than the reward and fees of " +
                  coins_text(block_reward(height) + fees));
      // issued() does not include this block yet, so its own share is added before the comparison.
      if (c.issued() + paid - fees > MAX_MONEY) throw bad(name + " takes the supply past MAX_MONEY");
      c._mempool.clear();  // append_block takes them from the mempool into the block
      c.append_block(std::move(raws), *time, nonce);
    }
    if (s.contains("mempool")) {
      if (!s["mempool"].is_array()) throw bad("mempool is not a list");
      for (const auto& t : s["mempool"]) {
        if (!t.is_string()) throw bad("a transaction that is not hex");
        c.accept(from_hex(t.get<std::string>()));
      }
    }
  } catch (const Refusal& r) {
    throw bad(std::string("a transaction the chain refuses: ") + r.what());
  } catch (const InvalidValue& e) {
    const std::string what = e.what();
    // Messages made by bad already carry the prefix and are passed on unchanged; others get it
    // once. Refusal needs its own handler above because it derives from Error directly.
    if (what.rfind("Bad state: ", 0) == 0) throw;
    throw bad(what);
  }
  // Loading marks scripts and moves the tip like normal use, so both records are reset and the
  // loaded chain starts with nothing to report.
  c._touched.clear();
  c._tip_changed = false;
  return c;
}

}  // namespace zut::devnet
