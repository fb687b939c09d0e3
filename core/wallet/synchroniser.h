// The synchroniser: full passes over every address of the book, the reading of one address, the
// look-ahead past the counters, the coinbase test and scripthash notifications, and the
// callbacks that report them.
//
// A part of ZUTWallet. Its operations run on the loop thread only, which it checks: the first
// loop call claims it for its thread and _detach_loop frees it. What it shares with other threads
// (the look-ahead's memory, the restore notice, the book and the synced state) is guarded by the
// wallet's one mutex.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/network.h"

namespace zut {

class AddressBook;
class LoopSemaphore;
class SyncedState;
class ZUTWallet;

// What a synchronisation says of itself: running, done, or done with addresses whose reading
// failed (they are read again at the next one).
struct SyncStatus {
  enum class State { syncing, synced, synced_with_errors } state = State::syncing;
  size_t failed = 0;  // with synced_with_errors
  bool operator==(const SyncStatus&) const = default;
};
// The status in the user's words: "Syncing...", "Synced", or "Synced with errors: {failed}
// address(es) failed — retrying on next block".
std::string sync_status_text(const SyncStatus& status);

class Synchroniser {
 public:
  // Addresses read at once.
  static constexpr size_t MAX_IN_FLIGHT = 12;
  static constexpr std::chrono::milliseconds RETRY_PAUSE{2000};
  // A run of this many indices with no history on either kind ends the scan of a chain.
  static constexpr uint32_t GAP_LIMIT = 20;
  // Indices one pass asks about per chain at most; the next synchronisation goes on from there.
  static constexpr uint32_t LOOK_AHEAD_MAX_PER_PASS = 1000;
  // History entries whose transactions are fetched per address before it counts as unused.
  static constexpr size_t LOOK_AHEAD_MAX_TRIES = 3;
  static constexpr std::string_view PQ_RESTORE_NOTICE =
      "Post-quantum addresses cannot be found from the recovery phrase: they come back only from "
      "the wallet file that holds their keys";

  // The parts it reads and writes, under `mutex`; `wallet` for the operations that span them.
  Synchroniser(ZUTWallet& wallet, std::recursive_mutex& mutex, AddressBook& book, SyncedState& state);
  ~Synchroniser();
  Synchroniser(const Synchroniser&) = delete;
  Synchroniser& operator=(const Synchroniser&) = delete;

  // ---- Reports, called on the loop thread ----
  std::function<void()> on_balance_updated;
  std::function<void(const std::string&)> on_new_tx;
  std::function<void(const SyncStatus&)> on_sync_status;
  // Addresses the look-ahead of one synchronisation entered, once they have been read; called
  // only when there are some. The caller saves the file.
  std::function<void(const std::vector<std::string>&)> on_addresses_found;
  // Lines a synchronisation has for the user (what the look-ahead found, the restore notice).
  std::function<void(const std::string&)> on_sync_notice;

  // The pause before the retry pass; tests scale it down.
  std::chrono::milliseconds sync_retry_pause = RETRY_PAUSE;
  // The manager of the last synchronisation; notifications use it. Loop thread only.
  NetworkManager* net_manager = nullptr;

  // ---- Synchronisation ----
  // One full synchronisation of every address through the manager; reports statuses and one
  // balance update. Holds the wallet's lock for the pass and for the retry pass, not for the
  // look-ahead between them. Fails only when a callback fails.
  asio::awaitable<void> sync(NetworkManager& net_manager);
  // Reads one address and replaces its state; true when its history is not empty. Fails when a
  // request fails or a reply has the wrong shape, and then the address keeps what it had.
  asio::awaitable<bool> _sync_scripthash(NetworkManager& net_manager, std::string scripthash);
  // Reads these addresses of the book as a synchronisation does, after any running one, so that
  // addresses just made are known without waiting for the next pass; those not in the book are
  // left out. Returns the addresses whose reading failed (they stay unknown). Reports no
  // balance: the caller does.
  asio::awaitable<std::vector<std::string>> sync_addresses(NetworkManager& net_manager,
                                                           std::vector<std::string> addresses);
  // Whether the output's transaction is a coinbase, for outputs young enough to matter.
  // Never fails; only successful lookups are cached.
  asio::awaitable<bool> _is_coinbase(NetworkManager& net_manager, std::string txid, int64_t height);
  // A scripthash notification: re-reads that address's balance and outputs after any running
  // synchronisation. Failures are silent.
  asio::awaitable<void> _on_tx_update(std::string scripthash, Json status);
  // The wallet's event-loop lock, made on the first call on the executor given then.
  LoopSemaphore& _lock(const asio::any_io_executor& ex);

  // ---- Look-ahead ----
  // What one look-ahead did: the addresses it entered, those of them whose reading failed, and
  // whether the bound per pass stopped a chain.
  struct LookAhead {
    std::vector<std::string> found;
    std::vector<std::string> failed;  // scripthashes, for the retry pass
    bool cut = false;
  };
  // Scans both chains beyond their counters for HD addresses used by a transaction whose bytes
  // check, at most LOOK_AHEAD_MAX_PER_PASS indices per chain, enters those found and reads them.
  // A failed request ends the scan with nothing entered. Runs inside a synchronisation without
  // the wallet's lock (the reads of found addresses take it a batch at a time); while one runs,
  // another returns at once with nothing.
  asio::awaitable<LookAhead> _look_ahead(NetworkManager& net_manager);
  // Indices from the counter on that the look-ahead still has to ask about, per chain
  // (receive, change); {0, 0} in steady state. Any thread.
  std::pair<uint32_t, uint32_t> _look_ahead_due() const;
  // True once for a wallet made from a phrase, at the end of its first synchronisation.
  [[nodiscard]] bool _take_restore_notice();
  // Whether the first synchronisation ends with the restore notice. Any thread.
  void _set_restore_notice(bool due);

  // Forgets the loop's lock and manager, and the loop thread; called before a loop that outlives
  // nothing else of the wallet's goes away (the lock's channel belongs to that loop).
  void _detach_loop();

 private:
  // Asserts that the caller runs on the loop thread; the first caller since _detach_loop claims
  // it.
  void _on_loop_thread();

  ZUTWallet& _wallet;
  std::recursive_mutex& _mutex;
  AddressBook& _book;
  SyncedState& _state;
  std::unique_ptr<LoopSemaphore> _state_lock;  // loop thread only
  std::atomic<std::thread::id> _loop_thread{};
  // Per chain (0 receive, 1 change): indices the look-ahead found unused on both kinds. Memory
  // only, so a steady wallet asks nothing; a new run scans again. Under the wallet's mutex.
  std::set<uint32_t> _ahead_unused[2];
  bool _ahead_running = false;   // loop thread only: a look-ahead is in flight
  bool _restore_notice = false;  // under the wallet's mutex: see _set_restore_notice
};

}  // namespace zut
