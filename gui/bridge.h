// The GUI side of the network thread: owns the loop thread, its event loop and the one network
// manager. Requests go in by thread-safe submission and are never awaited; results come back
// only as its signals, which the window receives queued in the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/network.h"
#include "core/spend.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/tx_view.h"
#include "gui/saves.h"

namespace zut {

// A transaction read and checked by the wallet, shared read-only between the threads.
using TxViewPtr = std::shared_ptr<const TxView>;
// A signed payment waiting for the user's answer.
using ReviewPtr = std::shared_ptr<const PaymentReview>;

class AsyncBridge : public QObject {
  Q_OBJECT

 public:
  // Pause between a broadcast and the follow-up synchronisation.
  static constexpr std::chrono::milliseconds SEND_SYNC_DELAY{2000};

  explicit AsyncBridge(QObject* parent = nullptr);
  // Stops the loop thread and waits for it, so nothing runs on a wallet being destroyed.
  ~AsyncBridge() override;

  // The open wallet; set by the window before start(). Not owned.
  ZUTWallet* wallet = nullptr;
  // Test seam: the server list every new bridge starts with (empty: the built-in list).
  static inline std::vector<ServerEntry> initial_servers;
  // Servers used by start(); empty means the built-in list.
  std::vector<ServerEntry> servers = initial_servers;

  // Destroyed after `net`: the manager's sockets belong to this loop.
  EventLoop _io;
  NetworkManager net;
  // The wallet's transactions, brought up to date after every synchronisation.
  WalletHistory history;
  // Every payment and move of this run; made by start() when a wallet is set.
  std::unique_ptr<SpendPath> spend;

  // Chain tip, 0 before the first tip; written by the loop thread.
  int64_t chain_height() const { return net.height.load(); }
  // True once the loop thread runs its event loop; requests before that are dropped.
  bool loop_ready() const { return _loop_ready.load(); }

  // Starts the loop thread. `save_wallet` writes the wallet file (throws on failure); it runs in
  // saver threads, for payments that must have a new key on disk before they broadcast and for
  // addresses found by scanning ahead. It is fixed for the run: given once, before the loop
  // starts, and never swapped while a save can run. Without it such payments are refused.
  void start(std::function<void()> save_wallet = {});
  // Requests: each returns at once; results come back only as signals.
  void sync_wallet();
  // `amount` in base units. `ask_user`: the signed payment goes to review_sig and waits for
  // decide(); a failure also comes as payment_failed_sig. Otherwise it is sent once built.
  void send_tx(const QString& address, int64_t amount, std::optional<int64_t> fee_rate,
               std::optional<AddressKind> coin_type, bool ask_user = false);
  // Fetches the raw transaction and checks it against `txid`; the answer is tx_info_sig.
  void fetch_tx_info(const QString& txid);
  // Sweeps exactly `coins` to a new post-quantum address of the wallet, saved before broadcast.
  // `ask_user` as for send_tx.
  void move_to_pq(std::vector<UTXO> coins, int64_t fee_rate, bool ask_user = false);
  // The user's answer to review `id`: true sends, false drops the payment.
  void decide(quint64 id, bool send);
  // Ends the loop thread and destroys the tasks it still held (idempotent), so that none of
  // them outlives the wallet.
  void shutdown();

 signals:
  void connected_sig(QString server_version);
  void disconnected_sig(QString reason);
  void balance_sig(qint64 confirmed, qint64 unconfirmed);
  void block_sig(qint64 height);
  void status_sig(QString text);
  void error_sig(QString text);
  // A payment reached the server: its txid and the fee it pays, from checked coin values.
  void tx_sent_sig(QString txid, qint64 fee);
  // A payment the user asked for is built and signed; it waits for decide(id, …).
  void review_sig(quint64 id, zut::ReviewPtr review);
  // A payment the user asked for was not sent, and why (after its error line).
  void payment_failed_sig(QString reason);
  // The checked transaction, or null when the fetch or the check failed (after an error line).
  void tx_info_sig(QString txid, zut::TxViewPtr view);
  // The history may have new rows.
  void history_sig();
  // A line a synchronisation has for the user's console (addresses found by scanning ahead, the
  // restore notice).
  void notice_sig(QString text);
  // The tip known as soon as a connection's header subscription answers.
  void tip_sig(qint64 height);
  // A whole pass over the server list found none; the manager keeps trying.
  void unreachable_sig();

 private:
  void _run();
  asio::awaitable<void> _do_sync();
  void _on_balance();
  asio::awaitable<void> _do_send(PaymentRequest request, bool ask_user);
  asio::awaitable<void> _do_fetch_tx_info(std::string txid);
  asio::awaitable<void> _do_move(std::vector<UTXO> coins, int64_t fee_rate, bool ask_user);
  // The approval that asks the user through review_sig (empty unless `ask_user`).
  Approval _approval(bool ask_user);
  // How a payment ended without being sent: a cancel is a console line, a failure an error line
  // and, for the user's own request, payment_failed_sig.
  void _report_unsent(const std::exception& e, bool ask_user);
  asio::awaitable<void> _report_sent(const SentPayment& sent);
  asio::awaitable<bool> _sync_pass();
  asio::awaitable<void> _update_history();
  asio::awaitable<void> _save_and_wait();
  // Saves the wallet file in a saver thread; a failure becomes an error line.
  void _save_in_background();

  std::function<void()> _save_wallet;  // written once by start(), before the loop thread exists
  std::thread _thread;
  std::atomic<bool> _loop_ready{false};
  // The saves a payment waits for; they resume it through the loop.
  SaveTracker _saves;
  // Loop thread only. Requests that find a synchronisation running become one more pass after
  // it: a block mined while a pass reads would otherwise wait for the next block to be seen.
  bool _sync_lock = false;
  bool _sync_again = false;
  // Loop thread only: reviews waiting for the user's answer, by id.
  struct PendingReview;
  std::map<quint64, std::shared_ptr<PendingReview>> _reviews;
  quint64 _last_review = 0;
  // Loop thread only. The history is read after a pass but outside it, so a block arriving
  // meanwhile still gets its pass; an update asked for while one runs is made after it.
  bool _history_running = false;
  bool _history_again = false;

  // ---- Addresses just made, read at once ----
 public:
  // Reads these addresses now rather than at the next synchronisation (after a running one), so
  // that what they hold is known at once: addresses_checked_sig, then balance_sig as after a
  // synchronisation. False when the request is dropped (no loop or wallet yet).
  bool check_addresses(std::vector<std::string> addresses);

 signals:
  // The addresses of one check_addresses request, whether their reading succeeded or not.
  void addresses_checked_sig(QStringList addresses);

 private:
  asio::awaitable<void> _do_check_addresses(std::vector<std::string> addresses);
};

}  // namespace zut

Q_DECLARE_METATYPE(zut::TxViewPtr)
Q_DECLARE_METATYPE(zut::ReviewPtr)
