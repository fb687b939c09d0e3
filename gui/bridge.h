// The GUI side of the network thread. For now a thin stand-in: it carries the eight signals the
// window listens to and accepts the requests, but runs no thread, sends nothing and never emits.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <cstdint>

namespace zut {

class ZUTWallet;

class AsyncBridge : public QObject {
  Q_OBJECT

 public:
  explicit AsyncBridge(QObject* parent = nullptr);

  // The open wallet; set by the window before start(). Not owned.
  ZUTWallet* wallet = nullptr;

  // Chain tip seen by the network side, 0 before the first tip. Atomic because the network
  // thread will write it while the GUI thread reads it.
  int64_t chain_height() const { return _height.load(std::memory_order_relaxed); }
  void _set_chain_height(int64_t height) { _height.store(height, std::memory_order_relaxed); }

  // Requests: each returns at once; results will come back only as signals.
  void start();
  void sync_wallet();
  void send_tx(const QString& address, qint64 amount, qint64 fee_rate, const QString& coin_type);
  void fetch_tx_info(const QString& txid);

 signals:
  void connected_sig(QString server_version);
  void disconnected_sig(QString reason);
  void balance_sig(qint64 confirmed, qint64 unconfirmed);
  void block_sig(qint64 height);
  void status_sig(QString text);
  void error_sig(QString text);
  void tx_sent_sig(QString txid);
  void tx_info_sig(QString txid, QVariantMap tx);

 private:
  std::atomic<int64_t> _height{0};
};

}  // namespace zut
