#include "gui/bridge.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "core/transaction.h"
#include "core/wallet.h"
#include "core/wallet/quantum.h"
#include "gui/saves.h"

namespace zut {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QVariant json_to_variant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      QVariantMap map;
      for (const auto& [key, item] : value.items()) map.insert(qs(key), json_to_variant(item));
      return map;
    }
    case Json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(json_to_variant(item));
      return list;
    }
    case Json::value_t::string:
      return qs(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return QVariant::fromValue<qlonglong>(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return QVariant::fromValue<qulonglong>(value.get<uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return {};
  }
}

AsyncBridge::AsyncBridge(QObject* parent) : QObject(parent) {}

AsyncBridge::~AsyncBridge() { shutdown(); }

void AsyncBridge::start() {
  if (_thread.joinable()) return;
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

void AsyncBridge::send_tx(const QString& address, double amount, std::optional<int64_t> fee_rate,
                          std::optional<std::string> coin_type) {
  if (!_loop_ready || !wallet) return;
  asio::co_spawn(_io, _do_send(address.toStdString(), amount, fee_rate, std::move(coin_type)), asio::detached);
}

void AsyncBridge::fetch_tx_info(const QString& txid) {
  if (!_loop_ready) return;
  asio::co_spawn(_io, _do_fetch_tx_info(txid.toStdString()), asio::detached);
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_sync() {
  if (!wallet) {
    emit status_sig("Sync skipped: wallet not ready");
    co_return;
  }
  if (_sync_lock) co_return;  // dropped, not queued
  _sync_lock = true;
  try {
    wallet->on_balance_updated = [this] { _on_balance(); };
    wallet->on_sync_status = [this](const std::string& text) { emit status_sig(qs(text)); };
    wallet->on_sync_notice = [this](const std::string& text) { emit notice_sig(qs(text)); };
    // Addresses found by scanning ahead are on disk only after a save.
    wallet->on_addresses_found = [this](const std::vector<std::string>&) { _save_in_background(); };
    const size_t count = wallet->get_all_addresses().size();
    emit status_sig(QString("Syncing %1 address(es)...").arg(count));
    co_await wallet->sync(net);
    emit status_sig(QString("Sync done: %1 address(es), %2 UTXO(s)").arg(count).arg(wallet->utxo_count()));
  } catch (const std::exception& e) {
    emit error_sig(QString("Sync failed: ") + qs(e.what()));
    _sync_lock = false;
    co_return;
  }
  _sync_lock = false;
  co_await _update_history();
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

// Beware: runs in the loop thread; the save itself runs in a saver thread.
asio::awaitable<std::optional<std::string>> AsyncBridge::_save_and_wait() {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [this, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        _saves.start([this, ex, h] {
          std::optional<std::string> error;
          try {
            save_wallet();
          } catch (const std::exception& e) {
            error = e.what();
          }
          asio::post(ex, [h, error] { (*h)(error); });
        });
      },
      asio::use_awaitable);
}

// Beware: runs in the loop thread; the save itself runs in a saver thread.
void AsyncBridge::_save_in_background() {
  if (!save_wallet) return;
  _saves.start([this] {
    try {
      save_wallet();
    } catch (const std::exception& e) {
      emit error_sig(qs(std::string("Could not save the wallet file: ") + e.what()));
    }
  });
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_send(std::string address, double amount, std::optional<int64_t> fee_rate,
                                            std::optional<std::string> coin_type) {
  try {
    TxBuilder builder(wallet->network);
    const int64_t height = net.height.load();
    Transaction tx = builder.build_from_wallet(*wallet, address, amount, fee_rate, height, coin_type);
    if (_after_build) _after_build();
    // Every wallet address the payment pays must be on disk before coins can reach it: a
    // post-quantum key cannot be recovered from the phrase.
    std::vector<Bytes> scripts;
    for (const auto& o : tx.outputs) scripts.push_back(o.script);
    if (wallet->pays_address_not_on_disk(scripts) && save_wallet) {
      if (auto error = co_await _save_and_wait()) {
        emit error_sig(qs("Could not save the wallet file: " + *error));
        co_return;
      }
    }
    co_await _broadcast_and_sync(tx);
  } catch (const std::exception& e) {
    emit error_sig(qs(e.what()));
  }
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_broadcast_and_sync(const Transaction& tx) {
  auto result = co_await net.broadcast(tx.hex());
  emit tx_sent_sig(qs(accepted_txid(result).value_or(tx.txid())));
  asio::steady_timer pause(_io, SEND_SYNC_DELAY);
  co_await pause.async_wait(asio::use_awaitable);
  co_await _do_sync();
}

void AsyncBridge::move_to_pq(std::vector<UTXO> coins, int64_t fee_rate) {
  if (!_loop_ready || !wallet) return;
  asio::co_spawn(_io, _do_move(std::move(coins), fee_rate), asio::detached);
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_move(std::vector<UTXO> coins, int64_t fee_rate) {
  try {
    PqMove move = build_move_to_pq(*wallet, coins, fee_rate);
    if (_after_build) _after_build();
    emit notice_sig(qs("Moving to the new post-quantum address " + move.destination));
    // The new key cannot be recovered from the phrase: no coin goes to it before the file holds
    // it, and a failed write sends nothing.
    if (!save_wallet) {
      emit error_sig("Could not save the wallet file: no wallet file");
      co_return;
    }
    if (auto error = co_await _save_and_wait()) {
      emit error_sig(qs("Could not save the wallet file: " + *error));
      co_return;
    }
    co_await _broadcast_and_sync(move.tx);
  } catch (const std::exception& e) {
    emit error_sig(qs(e.what()));
  }
}

// Beware: runs in the loop thread.
asio::awaitable<void> AsyncBridge::_do_fetch_tx_info(std::string txid) {
  try {
    auto result = co_await net.get_transaction(txid, true);
    QVariantMap tx;
    if (result && result->is_object()) tx = json_to_variant(*result).toMap();
    emit tx_info_sig(qs(txid), tx);
  } catch (const std::exception& e) {
    emit error_sig(QString("Failed to load transaction %1...: %2").arg(qs(txid.substr(0, 16)), qs(e.what())));
    emit tx_info_sig(qs(txid), {});
  }
}

}  // namespace zut
