/*
 * Turns calls from the GUI thread into coroutines on the session's loop, which runs in a thread of
 * its own, and turns the session's callbacks into Qt signals. Requests look at _loop_ready first
 * and are dropped while it is false. A payment that needs consent is suspended in the loop thread:
 * _approval() parks it under a number, review_sig takes that number to the window, and decide()
 * posts the answer back to wake it. The map of parked reviews is touched only in the loop thread,
 * so it has no lock.
 */
#include "gui/bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace zut {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// A timer used as a one-time event: its expiry is the largest time point, so in practice only
// cancel() ends the wait. `send` starts false, so a wait that ends without an answer counts as a
// refusal.
struct AsyncBridge::PendingReview {
  explicit PendingReview(asio::io_context& io) : answered(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer answered;  // cancelled by the answer
  bool send = false;
};

AsyncBridge::AsyncBridge(QObject* parent) : QObject(parent) {
  // Signals cross from the loop thread to the GUI thread by queued connections, which can copy an
  // argument only if its type is registered.
  qRegisterMetaType<ReviewPtr>();
  qRegisterMetaType<SyncReport>();
}

AsyncBridge::~AsyncBridge() { shutdown(); }

void AsyncBridge::start(ZUTWallet* wallet, WalletStore* store) {
  // A second call while the thread exists changes nothing: its wallet and store are ignored. After
  // shutdown() has joined the thread, start() works again.
  if (_thread.joinable()) return;
  session.open(wallet, store);
  // The handlers are in place before the thread exists, because the loop thread calls them without
  // a lock.
  _forward_events();
  // Beware: the thread's body is the loop thread.
  _thread = std::thread([this] {
    // `servers` is read here, in the new thread, so it has to be set before start(). The
    // connection is queued first and begins once run_forever() runs the loop.
    asio::co_spawn(session.loop(), session.connect(servers), asio::detached);
    _loop_ready = true;
    session.run_forever();
  });
}

void AsyncBridge::shutdown() {
  // The order matters: refuse new requests, stop the loop, wait for the thread, and only then
  // release the session, when no other thread can still be using it.
  _loop_ready = false;
  session.stop_loop();
  if (_thread.joinable()) _thread.join();
  session.release();
}

// The session's events as signals. Beware: each runs in the loop thread.
void AsyncBridge::_forward_events() {
  SessionEvents& e = session.events;
  e.on_connected = [this](const std::string& version) { emit connected_sig(qs(version)); };
  e.on_disconnected = [this](const std::string& reason) { emit disconnected_sig(qs(reason)); };
  e.on_new_block = [this](int64_t height) { emit block_sig(height); };
  e.on_tip = [this](int64_t height) { emit tip_sig(height); };
  e.on_unreachable = [this] { emit unreachable_sig(); };
  e.on_sync_status = [this](const SyncReport& report) { emit status_sig(report); };
  e.on_balance_updated = [this](int64_t confirmed, int64_t unconfirmed) { emit balance_sig(confirmed, unconfirmed); };
  e.on_history = [this] { emit history_sig(); };
  e.on_notice = [this](const std::string& text) { emit notice_sig(qs(text)); };
  e.on_error = [this](const std::string& text) { emit error_sig(qs(text)); };
  e.on_payment = [this](const PaymentOutcome& outcome, bool asked) {
    switch (outcome.kind) {
      case PaymentOutcome::Kind::sent: emit tx_sent_sig(qs(outcome.sent.txid), outcome.sent.fee); return;
      case PaymentOutcome::Kind::cancelled:
        emit notice_sig(qs(outcome.reason));
        if (asked) emit payment_cancelled_sig();
        return;
      case PaymentOutcome::Kind::refused:
      case PaymentOutcome::Kind::unanswered:
        emit error_sig(qs(outcome.reason));
        if (asked) emit payment_failed_sig(qs(outcome.reason), outcome.kind == PaymentOutcome::Kind::unanswered);
        return;
    }
  };
}

void AsyncBridge::sync_wallet() {
  if (!_loop_ready) return;
  asio::co_spawn(session.loop(), session.synchronise(), asio::detached);
}

bool AsyncBridge::send_tx(const QString& address, int64_t amount, std::optional<int64_t> fee_rate,
                          std::optional<AddressKind> coin_type, bool ask_user, const QString& outside_label) {
  // False means that nothing was queued, so the caller must not wait for a signal about this
  // payment.
  if (!_loop_ready || !session.wallet()) return false;
  // Named arguments: g++ 12 destroys a temporary argument of a coroutine twice.
  PaymentRequest request{address.toStdString(), amount, fee_rate, coin_type};
  Approval approve = _approval(ask_user, outside_label);
  asio::co_spawn(session.loop(), session.pay(std::move(request), std::move(approve)), asio::detached);
  return true;
}

void AsyncBridge::move_to_pq(std::vector<UTXO> coins, int64_t fee_rate, bool ask_user) {
  if (!_loop_ready || !session.wallet()) return;
  Approval approve = _approval(ask_user);  // named: see send_tx
  asio::co_spawn(session.loop(), session.move_to_pq(std::move(coins), fee_rate, std::move(approve)), asio::detached);
}

void AsyncBridge::decide(quint64 id, bool send) {
  if (!_loop_ready) return;
  // Posted rather than done here, since _reviews belongs to the loop thread. An id that is no
  // longer in the map, its review being over, is ignored.
  asio::post(session.loop(), [this, id, send] {
    if (auto it = _reviews.find(id); it != _reviews.end()) {
      it->second->send = send;
      it->second->answered.cancel();
    }
  });
}

Approval AsyncBridge::_approval(bool ask_user, const QString& outside_label) {
  if (!ask_user) return {};
  // Beware: runs in the loop thread.
  return [this, outside_label](const PaymentReview& review) -> asio::awaitable<bool> {
    // Numbers start at 1 and are not reused, so a late answer to review 1 cannot decide review 2.
    const quint64 id = ++_last_review;
    auto pending = std::make_shared<PendingReview>(session.loop());
    _reviews.emplace(id, pending);
    // The window gets its own copy, because `review` is only a reference lent to this call.
    emit review_sig(id, std::make_shared<const PaymentReview>(review), outside_label);
    // The coroutine does not yield between the emit and this wait, so even an instant decide()
    // runs after the wait has begun; a cancel before it would wake nothing. as_tuple returns the
    // cancellation as a value: thrown, it would skip the erase and the answer.
    co_await pending->answered.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    _reviews.erase(id);
    co_return pending->send;
  };
}

void AsyncBridge::fetch_tx_info(const QString& txid) {
  if (!_loop_ready) return;
  // Before the first reply is queued, whatever connection carries it.
  qRegisterMetaType<TxViewPtr>();
  asio::co_spawn(session.loop(), _do_fetch_tx_info(txid.toStdString()), asio::detached);
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_fetch_tx_info(std::string txid) {
  // Stays null if the fetch throws. The signal below is outside the try, so success and failure
  // both end in one answer for this txid.
  TxViewPtr view;
  try {
    view = std::make_shared<const TxView>(co_await session.fetch_tx(txid));
  } catch (const std::exception& e) {
    emit error_sig(QString("Failed to load transaction %1...: %2").arg(qs(txid.substr(0, 16)), qs(e.what())));
  }
  emit tx_info_sig(qs(txid), view);
}

bool AsyncBridge::check_addresses(std::vector<std::string> addresses) {
  if (!_loop_ready || !session.wallet() || addresses.empty()) return false;
  asio::co_spawn(session.loop(), _do_check_addresses(std::move(addresses)), asio::detached);
  return true;
}

// Beware: runs in the loop thread. A failed reading (no connection, a bad reply) leaves the
// address unknown until the next synchronisation; the window says so when it matters.
asio::awaitable<void> AsyncBridge::_do_check_addresses(std::vector<std::string> addresses) {
  QStringList asked;
  // Copied before the vector is moved into the session, so the signal can still name the addresses
  // that were asked for.
  for (const auto& a : addresses) asked << qs(a);
  std::function<void()> read = [this, asked] { emit addresses_checked_sig(asked); };  // named: see send_tx
  co_await session.check_addresses(std::move(addresses), std::move(read));
}

}  // namespace zut
