// The GUI side of the network thread: owns the loop thread that runs the wallet session, and
// forwards the session's events as its signals, which the window receives queued in the GUI
// thread. Requests go in by thread-safe submission and are never awaited.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session.h"

namespace zut {

// A transaction read and checked by the wallet, shared read-only between the threads.
using TxViewPtr = std::shared_ptr<const TxView>;
// A signed payment waiting for the user's answer.
using ReviewPtr = std::shared_ptr<const PaymentReview>;

class AsyncBridge : public QObject {
  Q_OBJECT

 public:
  explicit AsyncBridge(QObject* parent = nullptr);
  // Stops the loop thread and waits for it, so nothing runs on a wallet being destroyed.
  ~AsyncBridge() override;

  // Test seam: the server list every new bridge starts with (empty: the built-in list).
  static inline std::vector<ServerEntry> initial_servers;
  // Servers used by start(); empty means the built-in list.
  std::vector<ServerEntry> servers = initial_servers;

  // The conversation with the server; its loop runs in the bridge's thread. It follows the
  // chain: it synchronises after every connection and block and after a payment.
  WalletSession session{true};

  // Chain tip, 0 before the first tip; written by the loop thread.
  int64_t chain_height() const { return session.chain_height(); }
  // True once the loop thread runs its event loop; requests before that are dropped.
  bool loop_ready() const { return _loop_ready.load(); }

  // Starts the loop thread for the open wallet and the store of its file (either may be absent:
  // then payments, or those that must save first, are refused).
  void start(ZUTWallet* wallet = nullptr, WalletStore* store = nullptr);
  // Requests: each returns at once; results come back only as signals.
  void sync_wallet();
  // `amount` in base units. `ask_user`: the signed payment goes to review_sig and waits for
  // decide(); a failure also comes as payment_failed_sig, a cancel as payment_cancelled_sig.
  // Otherwise it is sent once built. `outside_label`: a label from a payment link, shown in the
  // review as the link's. False when the request is dropped (no loop or wallet yet).
  bool send_tx(const QString& address, int64_t amount, std::optional<int64_t> fee_rate,
               std::optional<AddressKind> coin_type, bool ask_user = false, const QString& outside_label = {});
  // Fetches the raw transaction and checks it against `txid`; the answer is tx_info_sig.
  void fetch_tx_info(const QString& txid);
  // Sweeps exactly `coins` to a new post-quantum address of the wallet, saved before broadcast.
  // `ask_user` as for send_tx.
  void move_to_pq(std::vector<UTXO> coins, int64_t fee_rate, bool ask_user = false);
  // The user's answer to review `id`: true sends, false drops the payment.
  void decide(quint64 id, bool send);
  // Reads these addresses now rather than at the next synchronisation (after a running one), so
  // that what they hold is known at once: addresses_checked_sig, then balance_sig as after a
  // synchronisation. False when the request is dropped (no loop or wallet yet).
  bool check_addresses(std::vector<std::string> addresses);
  // Ends the loop thread and destroys the tasks it still held (idempotent), so that none of
  // them outlives the wallet.
  void shutdown();

 signals:
  void connected_sig(QString server_version);
  void disconnected_sig(QString reason);
  void balance_sig(qint64 confirmed, qint64 unconfirmed);
  void block_sig(qint64 height);
  // Where a synchronisation stands.
  void status_sig(zut::SyncReport report);
  void error_sig(QString text);
  // A payment reached the server: its txid and the fee it pays, from checked coin values.
  void tx_sent_sig(QString txid, qint64 fee);
  // A payment the user asked for is built and signed; it waits for decide(id, …). Its label
  // from a payment link, if any.
  void review_sig(quint64 id, zut::ReviewPtr review, QString outside_label);
  // A payment the user asked for was not sent (after its error line): why, and whether the
  // broadcast went unanswered.
  void payment_failed_sig(QString reason, bool unanswered);
  // A payment the user asked for was cancelled at its review.
  void payment_cancelled_sig();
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
  // The addresses of one check_addresses request, whether their reading succeeded or not.
  void addresses_checked_sig(QStringList addresses);

 private:
  void _forward_events();
  // The approval that asks the user through review_sig (empty unless `ask_user`).
  Approval _approval(bool ask_user, const QString& outside_label = {});
  asio::awaitable<void> _do_fetch_tx_info(std::string txid);
  asio::awaitable<void> _do_check_addresses(std::vector<std::string> addresses);

  std::thread _thread;
  std::atomic<bool> _loop_ready{false};
  // Loop thread only: reviews waiting for the user's answer, by id.
  struct PendingReview;
  std::map<quint64, std::shared_ptr<PendingReview>> _reviews;
  quint64 _last_review = 0;
};

}  // namespace zut

Q_DECLARE_METATYPE(zut::TxViewPtr)
Q_DECLARE_METATYPE(zut::ReviewPtr)
Q_DECLARE_METATYPE(zut::SyncReport)
