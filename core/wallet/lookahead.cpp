// Look-ahead after a synchronisation pass: finds the HD addresses beyond the counters that a
// wallet restored from its phrase once handed out. Everything here runs on the loop thread,
// inside a synchronisation but without the wallet's lock: probes touch no wallet state, and the
// reads of found addresses take the lock one batch at a time.
//
// Legacy and SegWit share the counters, so any index from the counter on may be either kind:
// both are asked about at each index. The answers are gathered first and entered in one critical
// section, so a failed request leaves the book as it was.
//
// The server only sees scripthashes, so "this address has history" costs it nothing to claim.
// An address counts as used only when one of the first few entries of its history is a
// transaction whose bytes hash to its txid and that pays the address's script or reveals its key:
// a server cannot make those up for an address the wallet never showed.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/loop_semaphore.h"
#include "core/wallet/synchroniser.h"

namespace zut {

namespace {

// Legacy, SegWit: the kinds asked about at each index.
constexpr uint32_t PURPOSES[2] = {AddressBook::LEGACY_PURPOSE, AddressBook::SEGWIT_PURPOSE};

// Tasks in flight on the loop; the owner waits until one of them has finished. Held by every
// task, so it outlives them all.
struct Flight {
  explicit Flight(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // cancelled by each finishing task
  size_t in_flight = 0;
  bool finished = false;  // a task finished since the owner last looked

  struct Answer {
    int chain;
    uint32_t index;
    int kind;
    std::optional<HistoryEntry> used;  // the entry whose transaction checked
  };
  std::vector<Answer> answers;  // look-ahead answers not yet taken in
  bool failed = false;          // a look-ahead request failed
  std::vector<bool> read_failed;
};

void launch(const std::shared_ptr<Flight>& f, asio::awaitable<void> task, std::function<void()> on_failure) {
  ++f->in_flight;
  asio::co_spawn(f->wake.get_executor(), std::move(task),
                 [f, on_failure = std::move(on_failure)](std::exception_ptr e) {
                   if (e) on_failure();
                   --f->in_flight;
                   f->finished = true;
                   f->wake.cancel();
                 });
}

// The tasks run only while the owner waits here (one loop thread), so no finish is missed.
asio::awaitable<void> wait_some(std::shared_ptr<Flight> f) {
  while (!f->finished) {
    f->wake.expires_at(asio::steady_timer::time_point::max());
    co_await f->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  f->finished = false;
}

// The data of the last push of a push-only script; absent when the script is not push-only.
// Number pushes (OP_0, OP_1NEGATE, OP_1 … OP_16) count as pushes of no key.
std::optional<ByteView> last_push(ByteView s) {
  std::optional<ByteView> last;
  size_t pos = 0;
  auto le = [&](size_t width) -> std::optional<size_t> {
    if (width > s.size() - pos) return std::nullopt;
    size_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= size_t{s[pos + i]} << (8 * i);
    pos += width;
    return v;
  };
  while (pos < s.size()) {
    const uint8_t op = s[pos++];
    std::optional<size_t> n;
    if (op >= 0x01 && op <= 0x4b) {
      n = op;
    } else if (op >= 0x4c && op <= 0x4e) {
      n = le(op == 0x4c ? 1 : op == 0x4d ? 2 : 4);
    } else if (op == 0x00 || op == 0x4f || (op >= 0x51 && op <= 0x60)) {
      last = ByteView{};
      continue;
    } else {
      return std::nullopt;
    }
    if (!n || *n > s.size() - pos) return std::nullopt;
    last = s.subspan(pos, *n);
    pos += *n;
  }
  return last;
}

// The key hash of a P2PKH or P2WPKH script, or empty.
ByteView key_hash(const Bytes& script) {
  const ByteView s(script);
  if (s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac)
    return s.subspan(3, 20);
  if (s.size() == 22 && s[0] == 0x00 && s[1] == 0x14) return s.subspan(2, 20);
  return {};
}

bool hashes_to(ByteView key, ByteView h) {
  if (h.empty()) return false;
  const Bytes k = hash160(key);
  return std::equal(k.begin(), k.end(), h.begin(), h.end());
}

// Whether a transaction's hex holds the bytes of `txid` and pays `script` or spends from it
// (an input shows the key behind it: the last push of a legacy input, the second witness item).
bool touches(const std::string& raw_hex, const std::string& txid, const Bytes& script) {
  try {
    const Transaction tx = read_checked_tx(txid, raw_hex);
    for (const auto& o : tx.outputs)
      if (o.script == script) return true;
    const ByteView h = key_hash(script);
    const bool legacy = script.size() == 25;
    for (size_t i = 0; i < tx.inputs.size(); ++i) {
      if (legacy) {
        const auto push = last_push(tx.inputs[i].script);
        if (push && hashes_to(*push, h)) return true;
      } else if (i < tx.witnesses.size() && tx.witnesses[i].size() >= 2 && hashes_to(tx.witnesses[i][1], h)) {
        return true;
      }
    }
  } catch (const InvalidValue&) {
    // Another transaction, or bytes that do not parse or cannot be on a chain.
  }
  return false;
}

// One kind at one index: its history, then its transactions in order until one touches the
// address, at most LOOK_AHEAD_MAX_TRIES of them. Only a failed request fails; a transaction
// reply that does not check just moves on. Runs on the loop thread.
asio::awaitable<void> probe(NetworkManager* nm, std::shared_ptr<Flight> f, Flight::Answer a, std::string sh,
                            Bytes script) {
  // Only the head is read: a long reply is gone before the transactions are asked for.
  std::vector<HistoryEntry> head = co_await nm->get_history(std::move(sh), Synchroniser::LOOK_AHEAD_MAX_TRIES);
  for (auto& e : head) {
    std::string tx;
    try {
      tx = co_await nm->get_transaction_hex(e.tx_hash);
    } catch (const BadReply&) {
      continue;  // not a transaction: it does not check
    }
    if (touches(tx, e.tx_hash, script)) {
      a.used = std::move(e);
      break;
    }
  }
  f->answers.push_back(std::move(a));
}

// Runs on the loop thread.
asio::awaitable<void> read_found(Synchroniser* w, NetworkManager* nm, std::string sh) {
  co_await w->_sync_scripthash(*nm, std::move(sh));
}

}  // namespace

std::pair<uint32_t, uint32_t> Synchroniser::_look_ahead_due() const {
  std::lock_guard lock(_mutex);
  auto due = [&](int chain, uint32_t counter) {
    uint32_t run = 0;
    while (run < GAP_LIMIT && _ahead_unused[chain].count(counter + run)) ++run;
    return GAP_LIMIT - run;
  };
  return {due(0, _book.counter(false)), due(1, _book.counter(true))};
}

bool Synchroniser::_take_restore_notice() {
  std::lock_guard lock(_mutex);
  return std::exchange(_restore_notice, false);
}

// Runs on the loop thread.
asio::awaitable<Synchroniser::LookAhead> Synchroniser::_look_ahead(NetworkManager& nm) {
  _on_loop_thread();
  struct Probe {
    std::array<AddressInfo, 2> info;  // legacy, SegWit
    std::array<std::optional<HistoryEntry>, 2> used;
  };
  struct ChainScan {
    bool change = false;
    uint32_t next = 0;   // next index to ask about
    uint32_t limit = 0;  // every index below it must be known
    uint32_t asked = 0;  // indices asked about in this pass
    std::set<uint32_t> known_unused;
    std::array<const HDKey*, 2> nodes{};
    std::map<uint32_t, Probe> probes;
    std::optional<uint32_t> last_used;
    // Skips the indices a former pass found unused; true while one is still to be asked about.
    bool due() {
      while (next < limit && known_unused.count(next)) ++next;
      return next < limit;
    }
  };

  if (_ahead_running) co_return LookAhead{};  // another synchronisation's look-ahead is on it
  const auto [due_receive, due_change] = _look_ahead_due();
  if (due_receive == 0 && due_change == 0) co_return LookAhead{};  // steady: nothing to ask

  // Chain nodes are copied out, so deriving needs no lock.
  std::array<std::array<std::optional<HDKey>, 2>, 2> nodes;  // [chain][kind]
  std::array<ChainScan, 2> chains;
  {
    std::lock_guard lock(_mutex);
    if (!_book.has_phrase()) co_return LookAhead{};  // no phrase, nothing to derive
    for (int c = 0; c < 2; ++c) {
      ChainScan& s = chains[c];
      s.change = c == 1;
      s.next = _book.counter(s.change);
      s.limit = s.next > HARDENED - GAP_LIMIT ? HARDENED : s.next + GAP_LIMIT;
      s.known_unused = _ahead_unused[c];
      for (int k = 0; k < 2; ++k) {
        nodes[c][k] = _book.chain_node(PURPOSES[k], c);
        s.nodes[k] = &*nodes[c][k];
      }
    }
  }
  _ahead_running = true;
  struct Running {
    bool& flag;
    ~Running() { flag = false; }
  } running{_ahead_running};

  const auto ex = co_await asio::this_coro::executor;
  auto f = std::make_shared<Flight>(ex);
  struct Pending {
    int chain;
    uint32_t index;
    int kind;
  };
  std::deque<Pending> queue;
  int turn = 0;
  // Takes the next index still to ask about, alternating between the chains; false when none.
  // A chain that has asked about its bound waits for the next pass.
  auto refill = [&]() -> bool {
    for (int tries = 0; tries < 2; ++tries) {
      ChainScan& s = chains[turn];
      const int c = turn;
      turn ^= 1;
      if (!s.due() || s.asked >= LOOK_AHEAD_MAX_PER_PASS) continue;
      const uint32_t i = s.next++;
      ++s.asked;
      Probe& p = s.probes[i];
      for (int k = 0; k < 2; ++k) {
        p.info[k] = _book.hd_address_from(*s.nodes[k], PURPOSES[k], i, s.change);
        queue.push_back({c, i, k});
      }
      return true;
    }
    return false;
  };

  try {
    for (;;) {
      while (!f->failed && f->in_flight < MAX_IN_FLIGHT && (!queue.empty() || refill())) {
        const Pending q = queue.front();
        queue.pop_front();
        const AddressInfo& info = chains[q.chain].probes[q.index].info[q.kind];
        Flight::Answer answer{q.chain, q.index, q.kind, std::nullopt};
        std::string sh = info.scripthash;
        Bytes script = info.script;
        launch(f, probe(&nm, f, std::move(answer), std::move(sh), std::move(script)), [f] { f->failed = true; });
      }
      if (f->in_flight == 0) break;
      co_await wait_some(f);
      for (auto& a : f->answers) {
        ChainScan& s = chains[a.chain];
        if (a.used) {
          s.last_used = std::max(s.last_used.value_or(0), a.index);
          // The run of unused indices starts again after this one.
          s.limit = std::max(s.limit, a.index >= HARDENED - GAP_LIMIT ? HARDENED : a.index + 1 + GAP_LIMIT);
        }
        s.probes[a.index].used[a.kind] = std::move(a.used);
      }
      f->answers.clear();
    }
  } catch (...) {
    f->failed = true;  // a derivation failed: nothing can be entered for this pass
  }
  // Tasks still out (after a failure) finish before the book is touched.
  while (f->in_flight > 0) co_await wait_some(f);
  if (f->failed) co_return LookAhead{};

  LookAhead out;
  out.cut = chains[0].due() || chains[1].due();
  std::vector<std::string> found_shs;
  {
    std::lock_guard lock(_mutex);
    for (int c = 0; c < 2; ++c) {
      ChainScan& s = chains[c];
      for (auto& [i, p] : s.probes) {
        if (!p.used[0] && !p.used[1]) {
          _ahead_unused[c].insert(i);
          continue;
        }
        // Normally one kind per index; should both have history, neither is hidden.
        for (int k = 0; k < 2; ++k) {
          // Entered meanwhile (new_address on another thread): it stays as it is.
          if (!p.used[k] || _book.find(p.info[k].address)) continue;
          const std::string sh = p.info[k].scripthash;
          out.found.push_back(p.info[k].address);
          found_shs.push_back(sh);
          _book.enter(std::move(p.info[k]));
          // Known used at once, so no receive or change lookup hands it out before it is read.
          _state.set_history(sh, {std::move(*p.used[k])});
        }
      }
      if (s.last_used) _book.raise_counter(s.change, *s.last_used + 1);
      _ahead_unused[c].erase(_ahead_unused[c].begin(), _ahead_unused[c].lower_bound(_book.counter(s.change)));
    }
  }

  // Found addresses are read like any other, MAX_IN_FLIGHT at a time. Each batch holds the
  // wallet's lock, so a notification update waits at most one batch and never meets a read of
  // the same address half way.
  f->read_failed.assign(found_shs.size(), false);
  for (size_t start = 0; start < found_shs.size(); start += MAX_IN_FLIGHT) {
    LoopSemaphore& lock = _lock(ex);
    co_await lock.acquire();
    Permit held(lock);
    for (size_t i = start; i < std::min(found_shs.size(), start + MAX_IN_FLIGHT); ++i)
      launch(f, read_found(this, &nm, found_shs[i]), [f, i] { f->read_failed[i] = true; });
    while (f->in_flight > 0) co_await wait_some(f);
  }
  for (size_t i = 0; i < found_shs.size(); ++i)
    if (f->read_failed[i]) out.failed.push_back(found_shs[i]);
  co_return out;
}

}  // namespace zut
