#include "gui/bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "core/spend.h"
#include "core/wallet.h"
#include "gui/saves.h"

namespace zut {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

struct AsyncBridge::PendingReview {
  explicit PendingReview(asio::io_context& io) : answered(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer answered;  // cancelled by the answer
  bool send = false;
};

AsyncBridge::AsyncBridge(QObject* parent) : QObject(parent) { qRegisterMetaType<ReviewPtr>(); }

AsyncBridge::~AsyncBridge() { shutdown(); }

void AsyncBridge::start(std::function<void()> save_wallet) {
  if (_thread.joinable()) return;
  _save_wallet = std::move(save_wallet);
  if (wallet)
    spend = std::make_unique<SpendPath>(
        *wallet, net, [this] { return _save_and_wait(); }, &history);
  _thread = std::thread([this] { _run(); });
}

void AsyncBridge::shutdown() {
  _loop_ready = false;
  _io.stop();
  if (_thread.joinable()) _thread.join();
  // A payment's save resumes it through the loop: it must be over, and what it held gone,
  // before the loop's tasks are destroyed.
  _saves.wait_all();
  // A synchronisation suspended mid-way holds the wallet's lock: its frame must go now, while
  // the wallet still exists, not when the loop itself is destroyed.
  _io.shutdown();
}

// Beware: runs in the loop thread (the thread's body).
void AsyncBridge::_run() {
  net.on_connected = [this](const Json& version) { emit connected_sig(qs(proto::render_value(version))); };
  net.on_disconnected = [this](const std::string& reason) { emit disconnected_sig(qs(reason)); };
  net.on_new_block = [this](int64_t height) { emit block_sig(height); };
  net.on_tip = [this](int64_t height) { emit tip_sig(height); };
  net.on_unreachable = [this] { emit unreachable_sig(); };
  asio::co_spawn(
      _io,
      [this]() -> asio::awaitable<void> {
        try {
          co_await net.start(servers);
        } catch (const std::exception& e) {
          emit error_sig(qs(e.what()));
        }
      },
      asio::detached);
  _loop_ready = true;
  _io.run();
}

void AsyncBridge::sync_wallet() {
  if (!_loop_ready || !wallet) return;
  asio::co_spawn(_io, _do_sync(), asio::detached);
}

void AsyncBridge::send_tx(const QString& address, int64_t amount, std::optional<int64_t> fee_rate,
                          std::optional<AddressKind> coin_type, bool ask_user) {
  if (!_loop_ready || !spend) return;
  // A named request: g++ 12 destroys a temporary argument of a coroutine twice.
  PaymentRequest request{address.toStdString(), amount, fee_rate, coin_type};
  asio::co_spawn(_io, _do_send(std::move(request), ask_user), asio::detached);
}

void AsyncBridge::decide(quint64 id, bool send) {
  if (!_loop_ready) return;
  asio::post(_io, [this, id, send] {
    if (auto it = _reviews.find(id); it != _reviews.end()) {
      it->second->send = send;
      it->second->answered.cancel();
    }
  });
}

Approval AsyncBridge::_approval(bool ask_user) {
  if (!ask_user) return {};
  // Beware: runs in the loop thread.
  return [this](const PaymentReview& review) -> asio::awaitable<bool> {
    const quint64 id = ++_last_review;
    auto pending = std::make_shared<PendingReview>(_io);
    _reviews.emplace(id, pending);
    emit review_sig(id, std::make_shared<const PaymentReview>(review));
    co_await pending->answered.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    _reviews.erase(id);
    co_return pending->send;
  };
}

// Beware: runs in the loop thread.
void AsyncBridge::_report_unsent(const std::exception& e, bool ask_user) {
  if (dynamic_cast<const PaymentCancelled*>(&e)) {
    emit notice_sig(qs(e.what()));
    return;
  }
  emit error_sig(qs(e.what()));
  if (ask_user) emit payment_failed_sig(qs(e.what()));
}

void AsyncBridge::fetch_tx_info(const QString& txid) {
  if (!_loop_ready) return;
  // Before the first reply is queued, whatever connection carries it.
  qRegisterMetaType<TxViewPtr>();
  asio::co_spawn(_io, _do_fetch_tx_info(txid.toStdString()), asio::detached);
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_sync() {
  if (!wallet) {
    emit status_sig("Sync skipped: wallet not ready");
    co_return;
  }
  if (_sync_lock) {
    _sync_again = true;  // however many arrive, one pass follows
    co_return;
  }
  _sync_lock = true;
  bool synced = false;
  do {
    _sync_again = false;
    synced = co_await _sync_pass();
  } while (_sync_again && wallet);
  _sync_lock = false;
  if (synced) co_await _update_history();
}

// Beware: runs in the loop thread. False when the pass failed.
asio::awaitable<bool> AsyncBridge::_sync_pass() {
  try {
    wallet->synchroniser().on_balance_updated = [this] { _on_balance(); };
    wallet->synchroniser().on_sync_status = [this](const SyncStatus& s) { emit status_sig(qs(sync_status_text(s))); };
    wallet->synchroniser().on_sync_notice = [this](const std::string& text) { emit notice_sig(qs(text)); };
    // Addresses found by scanning ahead are on disk only after a save.
    wallet->synchroniser().on_addresses_found = [this](const std::vector<std::string>&) { _save_in_background(); };
    const size_t count = wallet->get_all_addresses().size();
    emit status_sig(QString("Syncing %1 address(es)...").arg(count));
    co_await wallet->sync(net);
    emit status_sig(QString("Sync done: %1 address(es), %2 UTXO(s)").arg(count).arg(wallet->utxo_count()));
  } catch (const std::exception& e) {
    emit error_sig(QString("Sync failed: ") + qs(e.what()));
    co_return false;
  }
  co_return true;
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_update_history() {
  if (_history_running) {
    _history_again = true;
    co_return;
  }
  _history_running = true;
  do {
    _history_again = false;
    try {
      co_await history.update(*wallet, net);
      emit history_sig();
    } catch (const std::exception& e) {
      emit error_sig(QString("Sync failed: ") + qs(e.what()));
    }
  } while (_history_again && wallet);
  _history_running = false;
}

// Beware: runs in the loop thread (the wallet's balance callback).
void AsyncBridge::_on_balance() {
  if (wallet) emit balance_sig(wallet->balance_confirmed(), wallet->balance_unconfirmed());
}

// Beware: runs in the loop thread; the save itself runs in a saver thread. Fails with the
// reason when the file was not written.
asio::awaitable<void> AsyncBridge::_save_and_wait() {
  if (!_save_wallet) throw Error("Could not save the wallet file: no wallet file");
  auto ex = co_await asio::this_coro::executor;
  auto error = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [this, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        _saves.start([this, ex, h] {
          std::optional<std::string> error;
          try {
            _save_wallet();
          } catch (const std::exception& e) {
            error = e.what();
          }
          asio::post(ex, [h, error] { (*h)(error); });
        });
      },
      asio::use_awaitable);
  if (error) throw Error("Could not save the wallet file: " + *error);
}

// Beware: runs in the loop thread; the save itself runs in a saver thread.
void AsyncBridge::_save_in_background() {
  if (!_save_wallet) return;
  _saves.start([this] {
    try {
      _save_wallet();
    } catch (const std::exception& e) {
      emit error_sig(qs(std::string("Could not save the wallet file: ") + e.what()));
    }
  });
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_send(PaymentRequest request, bool ask_user) {
  const Approval approve = _approval(ask_user);
  std::optional<SentPayment> sent;
  try {
    sent = co_await spend->pay(request, approve);
  } catch (const std::exception& e) {
    _report_unsent(e, ask_user);
  }
  if (sent) co_await _report_sent(*sent);
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_report_sent(const SentPayment& sent) {
  emit tx_sent_sig(qs(sent.txid), sent.fee);
  asio::steady_timer pause(_io, SEND_SYNC_DELAY);
  co_await pause.async_wait(asio::use_awaitable);
  co_await _do_sync();
}

void AsyncBridge::move_to_pq(std::vector<UTXO> coins, int64_t fee_rate, bool ask_user) {
  if (!_loop_ready || !spend) return;
  asio::co_spawn(_io, _do_move(std::move(coins), fee_rate, ask_user), asio::detached);
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_move(std::vector<UTXO> coins, int64_t fee_rate, bool ask_user) {
  const Approval approve = _approval(ask_user);
  const std::function<void(const std::string&)> on_key_saved = [this](const std::string& address) {
    emit notice_sig(qs("Moving to the new post-quantum address " + address));
  };
  std::optional<SentPayment> sent;
  try {
    sent = co_await spend->move_to_pq(std::move(coins), fee_rate, on_key_saved, approve);
  } catch (const std::exception& e) {
    _report_unsent(e, ask_user);
  }
  if (sent) co_await _report_sent(*sent);
}

// Beware: runs in the loop thread. Only the raw bytes are asked for: the server's decoding could
// describe any transaction under any txid.
asio::awaitable<void> AsyncBridge::_do_fetch_tx_info(std::string txid) {
  TxViewPtr view;
  try {
    const std::string hex = co_await net.get_transaction_hex(txid);
    view = std::make_shared<const TxView>(read_tx_view(txid, hex, wallet ? wallet->network : active_network()));
  } catch (const std::exception& e) {
    emit error_sig(QString("Failed to load transaction %1...: %2").arg(qs(txid.substr(0, 16)), qs(e.what())));
  }
  emit tx_info_sig(qs(txid), view);
}

bool AsyncBridge::check_addresses(std::vector<std::string> addresses) {
  if (!_loop_ready || !wallet || addresses.empty()) return false;
  asio::co_spawn(_io, _do_check_addresses(std::move(addresses)), asio::detached);
  return true;
}

// Beware: runs in the loop thread. A failed reading (no connection, a bad reply) leaves the
// address unknown until the next synchronisation; the window says so when it matters.
asio::awaitable<void> AsyncBridge::_do_check_addresses(std::vector<std::string> addresses) {
  QStringList asked;
  for (const auto& a : addresses) asked << qs(a);
  bool used = false;
  try {
    co_await wallet->sync_addresses(net, addresses);
    for (const auto& a : addresses)
      if (auto info = wallet->get_address_info(a); info && !wallet->_get_history_for_sh(info->scripthash).empty())
        used = true;
  } catch (const std::exception& e) {
    emit error_sig(QString("Reading the new address(es) failed: ") + qs(e.what()));
  }
  _on_balance();
  emit addresses_checked_sig(asked);
  // A new address with a past: its transactions belong in the history.
  if (used) co_await _update_history();
}

}  // namespace zut
