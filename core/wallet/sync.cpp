// Wallet synchronisation: full passes over every address, the reading of one address, the
// coinbase test and scripthash notifications. Everything here runs on the loop thread.
//
// Each address's answers are gathered first and then applied in one critical section
// (_replace_address_state), so no thread sees an address half replaced, and an address whose
// reading fails keeps what it had.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

#include "core/wallet.h"
#include "core/wallet/loop_semaphore.h"
#include "core/wallet/synchroniser.h"

namespace zut {

namespace {
// Null, or an empty object, array or text: a lookup that found nothing, not a failure.
bool empty_result(const std::optional<Json>& r) {
  if (!r || r->is_null()) return true;
  if (r->is_object() || r->is_array()) return r->empty();
  return r->is_string() && r->get_ref<const std::string&>().empty();
}

// The UTXOs of one unspent list, each with its coinbase test; address and script are filled
// in when the address's state is replaced. Runs on the loop thread.
asio::awaitable<std::vector<UTXO>> with_coinbase_flags(Synchroniser& w, NetworkManager& nm,
                                                       std::vector<UnspentEntry> list) {
  std::vector<UTXO> out;
  out.reserve(list.size());
  for (auto& u : list) {
    UTXO x;
    x.is_coinbase = co_await w._is_coinbase(nm, u.tx_hash, u.height);
    x.txid = std::move(u.tx_hash);
    x.vout = u.tx_pos;
    x.value = u.value;
    x.height = u.height;
    out.push_back(std::move(x));
  }
  co_return out;
}

// What the address tasks of one pass share; held by each task, so it outlives them all.
struct Pass {
  Pass(const asio::any_io_executor& ex, std::vector<std::string> shs)
      : scripthashes(std::move(shs)),
        failed(scripthashes.size(), false),
        running(scripthashes.size()),
        slots(ex, Synchroniser::MAX_IN_FLIGHT),
        all_done(ex) {}
  std::vector<std::string> scripthashes;
  std::vector<bool> failed;
  size_t running;
  LoopSemaphore slots;
  asio::steady_timer all_done;  // cancelled by the last task to finish
};

// One address of the concurrent pass, holding one of its permits. Runs on the loop thread.
asio::awaitable<void> read_in_pass(Synchroniser* w, NetworkManager* nm, std::shared_ptr<Pass> pass, size_t i) {
  co_await pass->slots.acquire();
  Permit permit(pass->slots);
  try {
    co_await w->_sync_scripthash(*nm, pass->scripthashes[i]);
  } catch (...) {
    // One address's failure never stops another; the retry pass takes it up.
    pass->failed[i] = true;
  }
}

// Reads every scripthash, MAX_IN_FLIGHT at a time, under the caller's hold of the wallet's
// lock; returns those whose reading failed. Runs on the loop thread.
asio::awaitable<std::vector<std::string>> read_all(Synchroniser* w, NetworkManager* nm, std::vector<std::string> shs) {
  const auto ex = co_await asio::this_coro::executor;
  auto pass = std::make_shared<Pass>(ex, std::move(shs));
  const size_t n = pass->scripthashes.size();
  for (size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, read_in_pass(w, nm, pass, i), [pass, i](std::exception_ptr e) {
      if (e) pass->failed[i] = true;
      if (--pass->running == 0) pass->all_done.cancel();
    });
  }
  // The tasks run only while this one waits here (one loop thread), so no cancel is missed.
  while (pass->running > 0) {
    pass->all_done.expires_at(asio::steady_timer::time_point::max());
    co_await pass->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::vector<std::string> failed;
  for (size_t i = 0; i < n; ++i)
    if (pass->failed[i]) failed.push_back(pass->scripthashes[i]);
  co_return failed;
}

// Scripthash notifications of the addresses read through `nm` come back to `w`.
void listen(Synchroniser& w, NetworkManager& nm) {
  w.net_manager = &nm;
  nm.on_tx_update = [&w](std::string scripthash, Json status) {
    return w._on_tx_update(std::move(scripthash), std::move(status));
  };
}

}  // namespace

void LoopSemaphore::_on_loop_thread() {
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id unclaimed;
  _thread.compare_exchange_strong(unclaimed, here);
  claim_thread(_thread.load() == here, "a loop lock orders the tasks of one loop thread");
}

std::string sync_status_text(const SyncStatus& status) {
  switch (status.state) {
    case SyncStatus::State::syncing: return "Syncing...";
    case SyncStatus::State::synced: break;
    case SyncStatus::State::synced_with_errors:
      return "Synced with errors: " + std::to_string(status.failed) + " address(es) failed — retrying on next block";
  }
  return "Synced";
}

asio::awaitable<void> LoopSemaphore::acquire() {
  _on_loop_thread();
  co_await _taken.async_send(asio::use_awaitable);
}

Synchroniser::Synchroniser(ZUTWallet& wallet, std::recursive_mutex& mutex, AddressBook& book, SyncedState& state)
    : _wallet(wallet), _mutex(mutex), _book(book), _state(state) {}

Synchroniser::~Synchroniser() = default;

void Synchroniser::_on_loop_thread() {
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id unclaimed;
  _loop_thread.compare_exchange_strong(unclaimed, here);
  claim_thread(_loop_thread.load() == here, "the wallet's synchronisation runs on one loop thread");
}

void Synchroniser::_detach_loop() {
  _state_lock.reset();
  net_manager = nullptr;
  _loop_thread = std::thread::id();
}

// Runs on the loop thread.
LoopSemaphore& Synchroniser::_lock(const asio::any_io_executor& ex) {
  _on_loop_thread();
  if (!_state_lock) _state_lock = std::make_unique<LoopSemaphore>(ex, 1);
  return *_state_lock;
}

void Synchroniser::_set_restore_notice(bool due) {
  std::lock_guard lock(_mutex);
  _restore_notice = due;
}

// Runs on the loop thread.
asio::awaitable<bool> Synchroniser::_is_coinbase(NetworkManager& nm, std::string txid, int64_t height) {
  _on_loop_thread();
  const int64_t tip = nm.height;
  // That deep, an output is spendable whatever its origin: no lookup, nothing cached.
  if (height > 0 && tip > 0 && tip - height + 1 >= COINBASE_MATURITY) co_return false;
  if (auto cached = _wallet._cached_coinbase(txid)) co_return *cached;

  std::optional<Json> tx;
  try {
    tx = co_await nm.get_transaction(txid);
  } catch (...) {
    co_return false;  // not cached, so the next test asks again
  }
  bool coinbase = false;
  if (!empty_result(tx)) {
    if (!tx->is_object()) co_return false;  // e.g. hex text: a failed lookup, not cached
    auto vin = tx->find("vin");
    coinbase = vin != tx->end() && vin->is_array() && !vin->empty() && (*vin)[0].is_object() &&
               (*vin)[0].contains("coinbase");
  }
  _wallet._cache_coinbase(txid, coinbase);
  co_return coinbase;
}

// Runs on the loop thread.
asio::awaitable<bool> Synchroniser::_sync_scripthash(NetworkManager& nm, std::string scripthash) {
  _on_loop_thread();
  const Balance balance = co_await nm.get_balance(scripthash);
  std::vector<UnspentEntry> unspent = co_await nm.get_utxos(scripthash);
  std::vector<UTXO> utxos = co_await with_coinbase_flags(*this, nm, std::move(unspent));
  std::vector<HistoryEntry> history = co_await nm.get_history(scripthash);
  co_await nm.subscribe_scripthash(scripthash);

  const bool used = !history.empty();
  // An address removed while its answers were on the way gets nothing back.
  if (_wallet._replace_address_state(scripthash, balance, utxos, std::move(history), true))
    _wallet._mark_subscribed(scripthash);
  co_return used;
}

// Runs on the loop thread.
asio::awaitable<void> Synchroniser::sync(NetworkManager& nm) {
  _on_loop_thread();
  listen(*this, nm);
  if (on_sync_status) on_sync_status({SyncStatus::State::syncing});

  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> failed;
  {
    LoopSemaphore& lock = _lock(ex);
    co_await lock.acquire();
    Permit held(lock);

    std::vector<std::string> all = _wallet._scripthashes();
    failed = co_await read_all(this, &nm, all);
  }

  // Addresses beyond the counters (a restored wallet's); those found join the retry pass. It may
  // take many round trips, so it runs without the lock: notifications and other
  // synchronisations go on meanwhile.
  LookAhead ahead;
  try {
    ahead = co_await _look_ahead(nm);
  } catch (...) {
    ahead = {};  // the next pass scans again
  }
  failed.insert(failed.end(), ahead.failed.begin(), ahead.failed.end());

  {
    LoopSemaphore& lock = _lock(ex);
    co_await lock.acquire();
    Permit held(lock);
    if (!failed.empty()) {
      asio::steady_timer pause(ex, sync_retry_pause);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      std::vector<std::string> still;
      for (const auto& sh : failed) {
        try {
          co_await _sync_scripthash(nm, sh);
        } catch (...) {
          still.push_back(sh);
        }
      }
      failed = std::move(still);
    }
    _wallet._dedup_utxos();
  }

  if (!ahead.found.empty()) {
    if (on_sync_notice)
      on_sync_notice("Found " + std::to_string(ahead.found.size()) + " used address(es) while scanning ahead");
    if (on_addresses_found) on_addresses_found(ahead.found);
  }
  if (ahead.cut && on_sync_notice)
    on_sync_notice("Scanning ahead stopped after " + thousands_text(LOOK_AHEAD_MAX_PER_PASS) +
                   " address indices per chain; it goes on at the next synchronisation");
  if (on_balance_updated) on_balance_updated();
  if (on_sync_status) {
    on_sync_status(failed.empty() ? SyncStatus{SyncStatus::State::synced}
                                  : SyncStatus{SyncStatus::State::synced_with_errors, failed.size()});
  }
  if (_take_restore_notice() && on_sync_notice) on_sync_notice(std::string(PQ_RESTORE_NOTICE));
}

// Runs on the loop thread.
asio::awaitable<std::vector<std::string>> Synchroniser::sync_addresses(NetworkManager& nm,
                                                                       std::vector<std::string> addresses) {
  _on_loop_thread();
  listen(*this, nm);
  LoopSemaphore& lock = _lock(co_await asio::this_coro::executor);
  co_await lock.acquire();  // after a running synchronisation or update
  Permit held(lock);
  // Read under the lock: an address removed while the request waited is left out.
  std::vector<std::string> scripthashes;
  for (const auto& address : addresses)
    if (auto info = _wallet.get_address_info(address)) scripthashes.push_back(info->scripthash);
  const std::vector<std::string> failed_sh = co_await read_all(this, &nm, scripthashes);
  _wallet._dedup_utxos();
  std::vector<std::string> failed;
  for (const auto& sh : failed_sh)
    if (auto address = _wallet._address_of_scripthash(sh)) failed.push_back(*address);
  co_return failed;
}

// Runs on the loop thread, as a task of its own per notification.
asio::awaitable<void> Synchroniser::_on_tx_update(std::string scripthash, Json status) {
  _on_loop_thread();
  (void)status;  // the new state is read from the server instead
  if (!_wallet._address_of_scripthash(scripthash)) co_return;

  LoopSemaphore& lock = _lock(co_await asio::this_coro::executor);
  co_await lock.acquire();  // after a running synchronisation or update
  Permit held(lock);
  NetworkManager* nm = net_manager;
  if (!nm) co_return;
  try {
    const Balance balance = co_await nm->get_balance(scripthash);
    std::vector<UnspentEntry> unspent = co_await nm->get_utxos(scripthash);
    std::vector<UTXO> utxos = co_await with_coinbase_flags(*this, *nm, std::move(unspent));
    // An address removed in the meantime gets nothing.
    if (!_wallet._replace_address_state(scripthash, balance, utxos, std::nullopt, true)) co_return;
    if (on_balance_updated) on_balance_updated();
    if (on_new_tx) on_new_tx(scripthash);
  } catch (...) {
    // Silent by design: the next synchronisation reads the address again.
  }
}

}  // namespace zut
