// One open wallet as every front end uses it: its file (WalletStore) and its conversation with
// the server (WalletSession). The window, the bridge and the CLI hold these and only ask; they
// keep no path, password or server flow of their own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/network.h"
#include "core/spend.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/tx_view.h"

namespace zut {

// ---- Saving ------------------------------------------------------------------------------------

// Background saves, counted so that the owner can wait for them.
class SaveTracker {
 public:
  // Runs job in a new saver thread.
  void start(std::function<void()> job);
  // Blocks until every started job has finished and been destroyed with all it held.
  void wait_all();

 private:
  std::mutex _mutex;
  std::condition_variable _idle;
  int _running = 0;
};

// A save of the wallet file failed; the text is the save's own reason.
struct SaveFailed : Error {
  using Error::Error;
};

// How one save of the wallet file ended.
struct SaveOutcome {
  std::string path;                  // the file it wrote, or tried to
  std::optional<std::string> error;  // the reason it was not written
};

// The one owner of a wallet's file: its path, its password, the one-writer lock and the saves,
// serialised by the wallet itself (an older snapshot never replaces a newer one). Any thread.
class WalletStore {
 public:
  explicit WalletStore(ZUTWallet& wallet);
  // Waits for the saves still running.
  ~WalletStore();
  WalletStore(const WalletStore&) = delete;
  WalletStore& operator=(const WalletStore&) = delete;

  // The file the wallet was read from, under `password`. With `lock`, it is held for the store's
  // life; without, each write takes the file's lock for its own duration.
  void attach(std::string path, std::string password, std::unique_ptr<WalletLock> lock = nullptr);
  // Writes the wallet to `path` under `password` (taking that file's lock unless it is the file
  // held already) and makes it the wallet's file from then on, for every save running or to come;
  // the old file's lock goes. Fails as ZUTWallet::save and WalletLock::acquire do, and then
  // nothing changes.
  void save_as(const std::string& path, const std::string& password);
  // The same under the password the store has.
  void save_as(const std::string& path);
  // Whether `password` is the one the store writes under.
  bool has_password(const std::string& password) const;

  bool has_file() const;
  // Empty while the wallet has no file.
  std::string path() const;

  // Now, in the calling thread. Fails as ZUTWallet::save does, or with "no wallet file".
  void save();
  // In a saver thread; `done`, when given, runs there with the outcome, after on_saved.
  void save_in_background(std::function<void(const SaveOutcome&)> done = {});
  // For the loop thread: the save runs in a saver thread and the caller resumes through its own
  // executor once the file is written. Fails with SaveFailed.
  asio::awaitable<void> save_from_loop();
  // Blocks until every save started so far has ended.
  void wait_all();
  // Every save's outcome, in the thread that saved. Set before the first save.
  std::function<void(const SaveOutcome&)> on_saved;

  // The wallet's operations that need its file or password (see ZUTWallet).
  size_t backup(const std::string& dest, bool replace) const;
  void check_password(const std::string& password) const;
  // Waits for the saves under way (none may write after the new password), then re-encrypts.
  void change_password(const std::string& old_password, const std::string& new_password);

 private:
  // (path, password) of the current file.
  std::pair<std::string, std::string> _target() const;
  SaveOutcome _write() const;
  bool holds_lock_of(const std::string& path) const;

  ZUTWallet& _wallet;
  mutable std::mutex _mutex;  // the members below
  // Shared by every save, taken alone by a change of file or password.
  mutable std::shared_mutex _rewrite;
  // Held by a save that takes the file's lock for its own duration.
  mutable std::mutex _borrowed;
  std::string _path;
  std::string _password;
  std::unique_ptr<WalletLock> _lock;
  SaveTracker _saves;
};

// ---- The conversation with the server --------------------------------------------------------

// Where a synchronisation stands, as the front ends show it (sync_report_text).
struct SyncReport {
  enum class Step {
    skipped,  // no wallet yet
    started,  // `addresses` to read
    wallet,   // the wallet's own status (`status`)
    done,     // `addresses` read, `utxos` held
  };
  Step step = Step::started;
  size_t addresses = 0;
  size_t utxos = 0;
  SyncStatus status;
};
std::string sync_report_text(const SyncReport& report);

// How a payment or a move the session was asked for ended.
struct PaymentOutcome {
  enum class Kind {
    sent,        // `sent` holds what reached the server
    refused,     // not sent: `reason`
    cancelled,   // the user declined the review: nothing saved or sent
    unanswered,  // the broadcast got no answer: the payment may still reach the network
  };
  Kind kind = Kind::sent;
  std::string reason;  // the failure's text; for `cancelled` the console's line
  SentPayment sent;
};

// Reports of a session, called on the loop thread; each may be empty.
struct SessionEvents {
  std::function<void(const std::string& server_version)> on_connected;
  std::function<void(const std::string& reason)> on_disconnected;
  std::function<void(int64_t height)> on_new_block;
  // The tip the header subscription answers with, once per connection.
  std::function<void(int64_t height)> on_tip;
  std::function<void()> on_unreachable;
  std::function<void(const SyncReport&)> on_sync_status;
  std::function<void(int64_t confirmed, int64_t unconfirmed)> on_balance_updated;
  // The history may have new rows.
  std::function<void()> on_history;
  // A line for the user's console (addresses found by scanning ahead, a cancelled payment, …).
  std::function<void(const std::string& text)> on_notice;
  std::function<void(const std::string& text)> on_error;
  // Addresses a synchronisation found by scanning ahead, once the save of them has ended. Beware:
  // called in the saver thread that wrote them.
  std::function<void(const std::vector<std::string>& found, const SaveOutcome& saved)> on_addresses_found;
  // A payment or move ended; `asked` when the user asked for it and waits for the answer.
  std::function<void(const PaymentOutcome& outcome, bool asked)> on_payment;
};

// The wallet's conversation with one server list, run by one event loop: it connects, follows the
// chain, synchronises (sync, look-ahead, history, saving what the scan found; overlapping requests
// fold into one more pass), pays and moves through the one spend path, fetches transactions and
// reads addresses just made. Everything but the constructor, the destructor, `loop()`,
// `chain_height()` and `run_forever()` runs on the loop thread.
class WalletSession {
  // Declared first, destroyed last: the manager's sockets and the wallet's lock belong to it.
  EventLoop _io;

 public:
  // Pause between a broadcast and the follow-up synchronisation.
  static constexpr std::chrono::milliseconds SEND_SYNC_DELAY{2000};
  // The second synchronisation after a connection, for what the server indexed meanwhile.
  static constexpr std::chrono::milliseconds RECONNECT_SYNC_DELAY{3000};

  // With `follow`, the session synchronises by itself after every connection (twice,
  // RECONNECT_SYNC_DELAY apart), after every new block and SEND_SYNC_DELAY after every payment;
  // without, only when asked (the CLI).
  explicit WalletSession(bool follow);
  ~WalletSession();
  WalletSession(const WalletSession&) = delete;
  WalletSession& operator=(const WalletSession&) = delete;

  // The open wallet and its file, before the loop runs; without them the session only connects.
  // `store` may be absent (nothing to save in): payments that must save are then refused.
  void open(ZUTWallet* wallet, WalletStore* store);

  SessionEvents events;  // set before the loop runs
  NetTimers& timers() { return net.timers; }

  EventLoop& loop() { return _io; }
  int64_t chain_height() const { return net.height.load(); }
  ZUTWallet* wallet() const { return _wallet; }

  // The connect loop over `servers` (empty: the built-in list); ends with stop().
  asio::awaitable<void> connect(std::vector<ServerEntry> servers);
  // Waits until the first connection follows the tip, for a flow that needs the server now (the
  // CLI's). ConnectionError with the reason once a connection has ended or a whole pass over the
  // list has failed, or "Could not connect to HOST:PORT" (the first server) when nothing came
  // within the connect and request limits.
  asio::awaitable<void> ready();
  // Ends the connect loop and waits for it to end.
  asio::awaitable<void> stop();

  // A synchronisation, with the history after it unless `history` is false; one asked for while
  // one runs becomes one more pass after it. False when the pass failed (its error was reported).
  asio::awaitable<bool> synchronise(bool history = true);
  // Brings the history up to date; folded like synchronise().
  asio::awaitable<void> update_history();
  // Pays through the spend path. After a broadcast it reports the balance the payment left
  // (on_balance_updated), then on_payment, and synchronises when following. With `approve` (may
  // be empty), the signed payment waits for it. Absent when not sent and on_payment heard why;
  // without on_payment, fails with the reason. Pass named arguments: g++ 12 destroys a temporary
  // argument of a coroutine twice.
  asio::awaitable<std::optional<SentPayment>> pay(PaymentRequest request, Approval approve);
  asio::awaitable<std::optional<SentPayment>> move_to_pq(std::vector<UTXO> coins, std::optional<int64_t> fee_rate,
                                                         Approval approve);
  // The raw transaction, checked against `txid`. Fails with the reason.
  asio::awaitable<TxView> fetch_tx(std::string txid);
  // Reads addresses just made (after a running synchronisation), reports the balance, calls
  // `read`, and brings the history up to date when one of them has a past. Errors are reported.
  asio::awaitable<void> check_addresses(std::vector<std::string> addresses, std::function<void()> read);

  // The CLI's way: runs `flow` on this thread's loop until it ends, then destroys what the loop
  // still holds. Fails with the flow's failure.
  template <class T>
  T run(std::function<asio::awaitable<T>()> flow);
  // The bridge's way: runs the loop until stop_loop() (the loop thread's body).
  void run_forever();
  // Stops the loop; any thread.
  void stop_loop() { _io.stop(); }
  // Once the loop no longer runs: waits for the store's saves, then destroys the loop's tasks
  // and what else belongs to the loop, while the wallet still exists. Idempotent.
  void release();

  // The manager, the history and the spend path, read by the front ends' figures and the tests.
  NetworkManager net;
  WalletHistory history;
  std::unique_ptr<SpendPath> spend;

 private:
  asio::awaitable<bool> _sync_pass();
  asio::awaitable<std::optional<SentPayment>> _finish_payment(std::exception_ptr failure,
                                                              std::optional<SentPayment> sent, bool asked);
  asio::awaitable<void> _after_pause(std::chrono::milliseconds pause);
  void _install_wallet_events();
  void _report_balance();
  void _changed();

  // Stops the program unless it runs on the loop thread: the session's state has no other guard.
  void _on_loop() const;

  ZUTWallet* _wallet = nullptr;
  WalletStore* _store = nullptr;
  const bool _follow;
  std::thread::id _loop_thread;
  bool _released = false;
  // Loop thread only. Requests that find a synchronisation running become one more pass after it.
  bool _sync_running = false;
  bool _sync_again = false;
  bool _history_running = false;
  bool _history_again = false;
  // The connect loop's state for ready() and stop().
  bool _connect_started = false;
  bool _connect_ended = false;
  bool _attempt_over = false;  // a connection ended or a pass over the list failed
  std::string _last_reason;
  asio::steady_timer _change{_io};  // cancelled whenever the connection state changes
};

template <class T>
T WalletSession::run(std::function<asio::awaitable<T>()> flow) {
  std::exception_ptr failure;
  std::optional<T> value;
  _loop_thread = std::this_thread::get_id();
  asio::co_spawn(_io, flow(), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    _io.stop();
  });
  _io.run();
  release();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace zut
