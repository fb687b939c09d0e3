// WalletSession: the wallet's one conversation with the server, for the window and the CLI.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/session.h"

namespace zut {

namespace {

// Completion token that hands the error code back as a value. A cancelled timer wait then resumes
// normally instead of throwing, which the waits on `_change` depend on.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer t(co_await asio::this_coro::executor, pause);
  co_await t.async_wait(use_tuple);
}

}  // namespace

std::string sync_report_text(const SyncReport& r) {
  switch (r.step) {
    case SyncReport::Step::skipped: return "Sync skipped: wallet not ready";
    case SyncReport::Step::started: return "Syncing " + std::to_string(r.addresses) + " address(es)...";
    case SyncReport::Step::wallet: return sync_status_text(r.status);
    case SyncReport::Step::done:
      return "Sync done: " + std::to_string(r.addresses) + " address(es), " + std::to_string(r.utxos) + " UTXO(s)";
  }
  return {};
}

WalletSession::WalletSession(bool follow) : _follow(follow) {}

// The loop has to be stopped before release() may destroy its tasks. After run() has released
// already, the second call does nothing.
WalletSession::~WalletSession() {
  stop_loop();
  release();
}

// With no wallet, `spend` stays empty, and pay() and move_to_pq() then fail with "No wallet is
// open".
void WalletSession::open(ZUTWallet* wallet, WalletStore* store) {
  _wallet = wallet;
  _store = store;
  if (!_wallet) return;
  spend = std::make_unique<SpendPath>(
      *_wallet, net,
      [this]() -> asio::awaitable<void> {
        // Tested at each save rather than in open(), so a store that gets its file later works
        // without opening again.
        if (!_store || !_store->has_file()) throw SaveFailed("no wallet file");
        co_await _store->save_from_loop();
      },
      &history);
  _install_wallet_events();
}

// `_loop_thread` is set by run() or run_forever(). Until then it equals no running thread's id, so
// an operation called earlier fails this check too.
void WalletSession::_on_loop() const {
  claim_thread(std::this_thread::get_id() == _loop_thread, "a wallet session's operation ran off its loop thread");
}

// The wallet's callbacks, installed once for the session.
void WalletSession::_install_wallet_events() {
  auto& s = _wallet->synchroniser();
  s.on_balance_updated = [this] { _report_balance(); };
  s.on_sync_status = [this](const SyncStatus& status) {
    if (events.on_sync_status) events.on_sync_status(SyncReport{.step = SyncReport::Step::wallet, .status = status});
  };
  s.on_sync_notice = [this](const std::string& text) {
    if (events.on_notice) events.on_notice(text);
  };
  // Addresses found by scanning ahead are on disk only after a save.
  s.on_addresses_found = [this](const std::vector<std::string>& found) {
    if (!_store || !_store->has_file()) return;
    // `found` is captured by copy because the callback runs later in the saver thread, when the
    // referenced list may be gone.
    _store->save_in_background([this, found](const SaveOutcome& o) {
      if (o.error && events.on_error) events.on_error("Could not save the wallet file: " + *o.error);
      if (events.on_addresses_found) events.on_addresses_found(found, o);
    });
  };
}

void WalletSession::_report_balance() {
  if (_wallet && events.on_balance_updated)
    events.on_balance_updated(_wallet->balance_confirmed(), _wallet->balance_unconfirmed());
}

// Wakes whoever waits on `_change` in ready() or stop(); they then test the session's flags again.
// The wake carries no information and is lost when nobody waits, so set the flags before calling
// this.
void WalletSession::_changed() { _change.cancel(); }

// ---- Connection --------------------------------------------------------------------------------

asio::awaitable<void> WalletSession::connect(std::vector<ServerEntry> servers) {
  _on_loop();
  // Set before the first suspension, so that a stop() arriving at any later point knows there is a
  // connect loop to wait for.
  _connect_started = true;
  net.on_connected = [this](const Json& version) {
    if (events.on_connected) events.on_connected(proto::render_value(version));
    if (_follow && _wallet) {
      // Both are spawned so that the callback returns at once. If the first synchronisation is
      // still running when the pause is over, the second folds into it as one more pass.
      asio::co_spawn(_io, synchronise(), asio::detached);
      asio::co_spawn(_io, _after_pause(RECONNECT_SYNC_DELAY), asio::detached);
    }
    _changed();
  };
  // No flag is needed: ready() asks net.follows_tip() itself and only has to be woken.
  net.on_following = [this] { _changed(); };
  net.on_disconnected = [this](const std::string& reason) {
    _attempt_over = true;
    _last_reason = reason;
    if (events.on_disconnected) events.on_disconnected(reason);
    _changed();
  };
  net.on_new_block = [this](int64_t height) {
    if (events.on_new_block) events.on_new_block(height);
    if (_follow && _wallet) asio::co_spawn(_io, synchronise(), asio::detached);
  };
  net.on_tip = [this](int64_t height) {
    if (events.on_tip) events.on_tip(height);
  };
  net.on_unreachable = [this] {
    _attempt_over = true;
    if (events.on_unreachable) events.on_unreachable();
    _changed();
  };
  // The callbacks above are in place before the manager starts. A failure is caught here so that
  // `_connect_ended` is set on this path as well; without it stop() would wait on.
  try {
    co_await net.start(std::move(servers));
  } catch (const std::exception& e) {
    if (events.on_error) events.on_error(e.what());
  }
  _connect_ended = true;
  _changed();
}

asio::awaitable<void> WalletSession::ready() {
  _on_loop();
  const auto limit = std::chrono::steady_clock::now() + net.timers.connect + net.timers.request;
  for (;;) {
    // Tested before the failure conditions, so a connection that follows the tip counts even if an
    // earlier attempt failed or the limit has just passed.
    if (net.follows_tip()) co_return;
    if (_attempt_over || _connect_ended || std::chrono::steady_clock::now() >= limit) {
      const ServerEntry first = net.servers().empty() ? ServerEntry{} : net.servers().front();
      // Only a disconnection leaves a reason. After a pass that merely found the list unreachable,
      // or at the time limit, the text names the first server instead.
      throw ConnectionError(!_last_reason.empty()
                                ? _last_reason
                                : "Could not connect to " + first.host + ":" + std::to_string(first.port));
    }
    // The wait ends at the limit or at the next _changed(), whichever comes first; either way the
    // loop tests everything again.
    _change.expires_at(limit);
    co_await _change.async_wait(use_tuple);
  }
}

asio::awaitable<void> WalletSession::stop() {
  _on_loop();
  co_await net.stop();
  // If connect() never ran there is nothing to wait for. The hour is no deadline: when it expires,
  // the loop simply waits again until `_connect_ended` is set.
  while (_connect_started && !_connect_ended) {
    _change.expires_after(std::chrono::hours(1));
    co_await _change.async_wait(use_tuple);
  }
}

// ---- Synchronisation ---------------------------------------------------------------------------

asio::awaitable<void> WalletSession::_after_pause(std::chrono::milliseconds pause) {
  co_await sleep_for(pause);
  co_await synchronise();
}

asio::awaitable<bool> WalletSession::synchronise(bool with_history) {
  _on_loop();
  if (!_wallet) {
    if (events.on_sync_status) events.on_sync_status(SyncReport{.step = SyncReport::Step::skipped, .status = {}});
    co_return false;
  }
  // The folded caller returns at once, so its true means that the request was taken up, not that a
  // pass succeeded. Three requests during one pass give two passes in all.
  if (_sync_running) {
    _sync_again = true;  // however many arrive, one pass follows
    co_return true;
  }
  _sync_running = true;
  bool synced = false;
  do {
    // Cleared before the pass, not after it, so that a request arriving while the pass is
    // suspended survives to the loop's test.
    _sync_again = false;
    // Only the last pass counts: a failed one followed by a successful one still leads to the
    // history update.
    synced = co_await _sync_pass();
  } while (_sync_again);
  _sync_running = false;
  if (synced && with_history) co_await update_history();
  co_return synced;
}

// False when the pass failed.
asio::awaitable<bool> WalletSession::_sync_pass() {
  // Failures end here as a report and a false, so synchronise() always reaches the line that
  // clears `_sync_running`. Were one to escape, every later request would fold into a pass that no
  // longer runs.
  try {
    const size_t count = _wallet->get_all_addresses().size();
    if (events.on_sync_status)
      events.on_sync_status(SyncReport{.step = SyncReport::Step::started, .addresses = count, .status = {}});
    co_await _wallet->sync(net);
    if (events.on_sync_status)
      events.on_sync_status(
          SyncReport{.step = SyncReport::Step::done, .addresses = count, .utxos = _wallet->utxo_count(), .status = {}});
  } catch (const std::exception& e) {
    if (events.on_error) events.on_error(std::string("Sync failed: ") + e.what());
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> WalletSession::update_history() {
  _on_loop();
  if (!_wallet) co_return;
  // Folded like a synchronisation: the second caller returns before its update has happened, and
  // on_history tells when it has.
  if (_history_running) {
    _history_again = true;
    co_return;
  }
  _history_running = true;
  do {
    _history_again = false;
    // The try is inside the loop, so a failed update neither drops a further one already asked for
    // nor leaves `_history_running` set.
    try {
      co_await history.update(*_wallet, net);
      if (events.on_history) events.on_history();
    } catch (const std::exception& e) {
      if (events.on_error) events.on_error(std::string("Sync failed: ") + e.what());
    }
  } while (_history_again);
  _history_running = false;
}

asio::awaitable<void> WalletSession::check_addresses(std::vector<std::string> addresses, std::function<void()> read) {
  _on_loop();
  if (!_wallet) co_return;
  bool used = false;
  try {
    co_await _wallet->sync_addresses(net, addresses);
    for (const auto& a : addresses)
      if (auto info = _wallet->get_address_info(a); info && !_wallet->_get_history_for_sh(info->scripthash).empty())
        used = true;
  } catch (const std::exception& e) {
    if (events.on_error) events.on_error(std::string("Reading the new address(es) failed: ") + e.what());
  }
  // Reached after a failure too: the balance is reported and `read` runs either way, so a caller
  // waiting for `read` is not left hanging.
  _report_balance();
  if (read) read();
  // A new address with a past: its transactions belong in the history.
  if (used) co_await update_history();
}

// ---- Payments and transactions -----------------------------------------------------------------

asio::awaitable<std::optional<SentPayment>> WalletSession::pay(PaymentRequest request, Approval approve) {
  _on_loop();
  // The failure is carried out of the handler as a pointer because co_await is not allowed inside
  // a catch block, and _finish_payment() has to be awaited.
  std::exception_ptr failure;
  std::optional<SentPayment> sent;
  try {
    if (!spend) throw Error("No wallet is open");
    sent = co_await spend->pay(request, approve);
  } catch (...) {
    failure = std::current_exception();
  }
  // A set `approve` is what marks the payment as asked for by the user. It is handed to the spend
  // path without std::move, so it can still be tested here.
  co_return co_await _finish_payment(failure, std::move(sent), static_cast<bool>(approve));
}

asio::awaitable<std::optional<SentPayment>> WalletSession::move_to_pq(std::vector<UTXO> coins,
                                                                      std::optional<int64_t> fee_rate,
                                                                      Approval approve) {
  _on_loop();
  // A named local rather than a temporary in the call below; it lives in this coroutine's frame
  // until the awaited move has ended.
  const std::function<void(const std::string&)> on_key_saved = [this](const std::string& address) {
    if (events.on_notice) events.on_notice("Moving to the new post-quantum address " + address);
  };
  std::exception_ptr failure;
  std::optional<SentPayment> sent;
  try {
    if (!spend) throw Error("No wallet is open");
    sent = co_await spend->move_to_pq(std::move(coins), fee_rate, on_key_saved, approve);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return co_await _finish_payment(failure, std::move(sent), static_cast<bool>(approve));
}

// Reports how a payment ended; a sent one is followed by a synchronisation when following.
// Rethrows the failure unless someone hears of it.
asio::awaitable<std::optional<SentPayment>> WalletSession::_finish_payment(std::exception_ptr failure,
                                                                           std::optional<SentPayment> sent,
                                                                           bool asked) {
  PaymentOutcome outcome;
  if (failure) {
    // The first matching handler wins, so the specific types must stay ahead of std::exception.
    // SaveFailed("no wallet file"), for instance, becomes refused with "Could not save the wallet
    // file: no wallet file"; under the last handler it would lose that prefix.
    try {
      std::rethrow_exception(failure);
    } catch (const PaymentCancelled& e) {
      outcome = {PaymentOutcome::Kind::cancelled, e.what(), {}};
    } catch (const SaveFailed& e) {
      outcome = {PaymentOutcome::Kind::refused, std::string("Could not save the wallet file: ") + e.what(), {}};
    } catch (const BroadcastUnanswered& e) {
      outcome = {PaymentOutcome::Kind::unanswered, e.what(), {}};
    } catch (const std::exception& e) {
      outcome = {PaymentOutcome::Kind::refused, e.what(), {}};
    }
    // With no listener, the caller gets the original exception; with one, the listener has the
    // reason and the caller gets an absent result.
    if (!events.on_payment) std::rethrow_exception(failure);
    events.on_payment(outcome, asked);
    co_return std::nullopt;
  }
  // Without a failure `sent` must hold a value: both callers pass either the exception or the
  // spend path's result.
  outcome.sent = *sent;
  // The spend path counted the payment already: the figures change now, not at the next sync.
  _report_balance();
  if (events.on_payment) events.on_payment(outcome, asked);
  // The awaiting caller resumes only after the pause and the synchronisation. Whoever needs the
  // outcome at once gets it from on_payment above.
  if (_follow) {
    co_await sleep_for(SEND_SYNC_DELAY);
    co_await synchronise();
  }
  co_return sent;
}

// Only the raw bytes are asked for: the server's decoding could describe any transaction under
// any txid.
asio::awaitable<TxView> WalletSession::fetch_tx(std::string txid) {
  _on_loop();
  const std::string hex = co_await net.get_transaction_hex(txid);
  // The transaction is read for the open wallet's network, or for the active one when the session
  // has no wallet.
  co_return read_tx_view(txid, hex, _wallet ? _wallet->network : active_network());
}

// ---- The loop ----------------------------------------------------------------------------------

void WalletSession::run_forever() {
  // Set before the loop runs, since the first task may already call _on_loop().
  _loop_thread = std::this_thread::get_id();
  // Kept running until shutdown(), even while no task is queued.
  auto work = asio::make_work_guard(_io);
  // Returns after stop_loop(). Unlike run(), this does not release: that is left to the owner's
  // release() or to the destructor.
  _io.run();
}

void WalletSession::release() {
  // The order below matters: saves first, then the suspended coroutines, then the client, and the
  // wallet last. The loop must have stopped, and the wallet and store must still exist.
  if (_released) return;
  _released = true;
  // A payment's save resumes it through the loop: it must be over, and what it held gone,
  // before the loop's tasks are destroyed.
  if (_store) _store->wait_all();
  // A synchronisation suspended mid-way holds the wallet's lock: its frame must go now, while
  // the wallet still exists, not when the loop itself is destroyed.
  _io.shutdown();
  // The client's sockets and timers and the wallet's lock belong to the loop.
  net.client.reset();
  if (_wallet) _wallet->_detach_loop();
}

}  // namespace zut
