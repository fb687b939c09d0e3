// Look-ahead after a synchronisation pass: finds the HD addresses beyond the counters that a
// wallet restored from its phrase once handed out. Everything here runs on the loop thread,
// inside a synchronisation, under the wallet's lock.
//
// Legacy and SegWit share the counters, so any index from the counter on may be either kind:
// both are asked about at each index. The answers are gathered first and entered in one critical
// section, so a failed request leaves the book as it was.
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

#include "core/wallet.h"
#include "core/wallet/loop_semaphore.h"
#include "core/wallet/replies.h"

namespace zut {

namespace {

constexpr uint32_t PURPOSES[2] = {44, 84};  // legacy, SegWit: the kinds asked about at each index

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
    std::vector<HistoryEntry> history;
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

// Runs on the loop thread.
asio::awaitable<void> ask_history(NetworkManager* nm, std::shared_ptr<Flight> f, Flight::Answer a, std::string sh) {
  a.history = parse_history(co_await nm->get_history(std::move(sh)));
  f->answers.push_back(std::move(a));
}

// Runs on the loop thread.
asio::awaitable<void> read_found(ZUTWallet* w, NetworkManager* nm, std::string sh) {
  co_await w->_sync_scripthash(*nm, std::move(sh));
}

}  // namespace

std::pair<uint32_t, uint32_t> ZUTWallet::_look_ahead_due() const {
  std::lock_guard lock(_mutex);
  auto due = [&](int chain, uint32_t counter) {
    uint32_t run = 0;
    while (run < GAP_LIMIT && _ahead_unused[chain].count(counter + run)) ++run;
    return GAP_LIMIT - run;
  };
  return {due(0, _receive_index), due(1, _change_index)};
}

bool ZUTWallet::_take_restore_notice() {
  std::lock_guard lock(_mutex);
  return std::exchange(_restore_notice, false);
}

// Runs on the loop thread.
asio::awaitable<ZUTWallet::LookAhead> ZUTWallet::_look_ahead(NetworkManager& nm) {
  struct Probe {
    std::array<AddressInfo, 2> info;  // legacy, SegWit
    std::array<std::optional<std::vector<HistoryEntry>>, 2> history;
  };
  struct ChainScan {
    bool change = false;
    uint32_t next = 0;   // next index to ask about
    uint32_t limit = 0;  // every index below it must be known
    std::set<uint32_t> known_unused;
    std::array<const HDKey*, 2> nodes{};
    std::map<uint32_t, Probe> probes;
    std::optional<uint32_t> last_used;
  };

  const auto [due_receive, due_change] = _look_ahead_due();
  if (due_receive == 0 && due_change == 0) co_return LookAhead{};  // steady: nothing to ask

  // Chain nodes are copied out, so deriving needs no lock.
  std::array<std::array<std::optional<HDKey>, 2>, 2> nodes;  // [chain][kind]
  std::array<ChainScan, 2> chains;
  {
    std::lock_guard lock(_mutex);
    if (!_hd_root) co_return LookAhead{};  // no phrase, nothing to derive
    for (int c = 0; c < 2; ++c) {
      ChainScan& s = chains[c];
      s.change = c == 1;
      s.next = s.change ? _change_index : _receive_index;
      s.limit = s.next > HARDENED - GAP_LIMIT ? HARDENED : s.next + GAP_LIMIT;
      s.known_unused = _ahead_unused[c];
      for (int k = 0; k < 2; ++k) {
        nodes[c][k] = _chain_node(PURPOSES[k], c);
        s.nodes[k] = &*nodes[c][k];
      }
    }
  }

  auto f = std::make_shared<Flight>(co_await asio::this_coro::executor);
  struct Pending {
    int chain;
    uint32_t index;
    int kind;
  };
  std::deque<Pending> queue;
  int turn = 0;
  // Takes the next index still to ask about, alternating between the chains; false when none.
  auto refill = [&]() -> bool {
    for (int tries = 0; tries < 2; ++tries) {
      ChainScan& s = chains[turn];
      const int c = turn;
      turn ^= 1;
      while (s.next < s.limit && s.known_unused.count(s.next)) ++s.next;
      if (s.next >= s.limit) continue;
      const uint32_t i = s.next++;
      Probe& p = s.probes[i];
      for (int k = 0; k < 2; ++k) {
        p.info[k] = _hd_address_from(*s.nodes[k], PURPOSES[k], i, s.change);
        queue.push_back({c, i, k});
      }
      return true;
    }
    return false;
  };

  try {
    for (;;) {
      while (!f->failed && f->in_flight < SYNC_MAX_IN_FLIGHT && (!queue.empty() || refill())) {
        const Pending q = queue.front();
        queue.pop_front();
        const std::string& sh = chains[q.chain].probes[q.index].info[q.kind].scripthash;
        launch(f, ask_history(&nm, f, {q.chain, q.index, q.kind, {}}, sh), [f] { f->failed = true; });
      }
      if (f->in_flight == 0) break;
      co_await wait_some(f);
      for (auto& a : f->answers) {
        ChainScan& s = chains[a.chain];
        if (!a.history.empty()) {
          s.last_used = std::max(s.last_used.value_or(0), a.index);
          // The run of unused indices starts again after this one.
          s.limit = std::max(s.limit, a.index >= HARDENED - GAP_LIMIT ? HARDENED : a.index + 1 + GAP_LIMIT);
        }
        s.probes[a.index].history[a.kind] = std::move(a.history);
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
  std::vector<std::string> found_shs;
  {
    std::lock_guard lock(_mutex);
    for (int c = 0; c < 2; ++c) {
      ChainScan& s = chains[c];
      for (auto& [i, p] : s.probes) {
        const bool used[2] = {p.history[0] && !p.history[0]->empty(), p.history[1] && !p.history[1]->empty()};
        if (!used[0] && !used[1]) {
          _ahead_unused[c].insert(i);
          continue;
        }
        // Normally one kind per index; should both have history, neither is hidden.
        for (int k = 0; k < 2; ++k) {
          if (!used[k] || _address_pos.count(p.info[k].address)) continue;
          const std::string sh = p.info[k].scripthash;
          out.found.push_back(p.info[k].address);
          found_shs.push_back(sh);
          _enter(std::move(p.info[k]));
          // Known used at once, so no receive or change lookup hands it out before it is read.
          _history[sh] = std::move(*p.history[k]);
        }
      }
      uint32_t& counter = s.change ? _change_index : _receive_index;
      if (s.last_used) counter = std::max(counter, *s.last_used + 1);
      _ahead_unused[c].erase(_ahead_unused[c].begin(), _ahead_unused[c].lower_bound(counter));
    }
  }

  // Found addresses are read like any other, at most as many at a time as the pass.
  f->read_failed.assign(found_shs.size(), false);
  for (size_t i = 0; i < found_shs.size(); ++i) {
    while (f->in_flight >= SYNC_MAX_IN_FLIGHT) co_await wait_some(f);
    launch(f, read_found(this, &nm, found_shs[i]), [f, i] { f->read_failed[i] = true; });
  }
  while (f->in_flight > 0) co_await wait_some(f);
  for (size_t i = 0; i < found_shs.size(); ++i)
    if (f->read_failed[i]) out.failed.push_back(found_shs[i]);
  co_return out;
}

}  // namespace zut
