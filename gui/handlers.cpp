// The window's handlers of the bridge's signals, and the background save. GUI thread only.
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "gui/saves.h"
#include "gui/window.h"

namespace zut {

void ZUTWalletWindow::_on_connected(const QString& server_version) {
  conn_label->setText("● Connected");
  conn_label->setObjectName("connGreen");
  conn_label->setStyleSheet(CONNECTED_QSS);
  _log("Connected: " + server_version, palette::GREEN);
  bridge->sync_wallet();
  QTimer::singleShot(3000, this, [this] { bridge->sync_wallet(); });
}

void ZUTWalletWindow::_on_disconnected(const QString& reason) {
  conn_label->setText("● Disconnected");
  conn_label->setStyleSheet(DISCONNECTED_QSS);
  _log(reason.isEmpty() ? QString("Disconnected") : "Disconnected (" + reason + ")", palette::RED);
}

void ZUTWalletWindow::_on_balance(qint64, qint64) {
  if (!_refresh_timer) {
    _refresh_timer = new QTimer(this);
    _refresh_timer->setSingleShot(true);
    connect(_refresh_timer, &QTimer::timeout, this, &ZUTWalletWindow::_refresh_ui);
  }
  _refresh_timer->start(200);
}

void ZUTWalletWindow::_on_new_block(qint64 height) {
  block_label->setText("Block: " + with_commas(height));
  _log(QString("New block: %1").arg(height), palette::ORANGE);
  if (wallet) bridge->sync_wallet();
}

// Only the label: the synchronisations that follow the connection refresh the page.
void ZUTWalletWindow::_on_tip(qint64 height) { block_label->setText("Block: " + with_commas(height)); }

void ZUTWalletWindow::_on_unreachable() {
  conn_label->setText("● No server reachable");
  conn_label->setStyleSheet("color: #fc8181; background: transparent;");
}

void ZUTWalletWindow::_on_status(const QString& text) {
  // A pass with errors stays in view until a clean pass; the steps in between go to the console.
  if (text.startsWith("Synced with errors"))
    _sync_error_status = text;
  else if (text == "Synced")
    _sync_error_status.clear();
  status_label->setText(_sync_error_status.isEmpty() || !text.startsWith("Sync") ? text : _sync_error_status);
  if (!text.startsWith("Sync")) return;
  const QString lower = text.toLower();
  _log(text, lower.contains("error") || lower.contains("failed") ? palette::RED : palette::DIALOG_LABEL);
}

void ZUTWalletWindow::_on_error(const QString& text) { _log("Error: " + text, palette::RED); }

void ZUTWalletWindow::_on_tx_sent(const QString& txid, qint64 fee) {
  _log("✅ TX sent: " + txid + " (fee " + format_coins(fee) + " ZUT)", palette::GREEN);
  show_message(this, QMessageBox::Information, "Sent",
               "Transaction broadcast successfully!\n\nTXID:\n" + txid + "\n\nFee: " + format_coins(fee) +
                   " ZUT\n\nThe coins will leave your balance once the network confirms the transaction "
                   "(usually 1–2 minutes).");
  _save_wallet_async();
}

void ZUTWalletWindow::_save_wallet_async() {
  if (!wallet || !wallet_path || wallet_path->isEmpty()) return;
  ZUTWallet* w = wallet.get();
  const std::string path = wallet_path->toStdString();
  const std::string pass = wallet_pass.value_or(QString()).toStdString();
  AsyncBridge* b = bridge;
  save_tracker().start([w, path, pass, b] {
    try {
      w->save(path, pass);
    } catch (const std::exception& e) {
      // Queued to the window like every other error; the wallet in memory stays as it is.
      emit b->error_sig(QString("Could not save the wallet file: ") + QString::fromStdString(e.what()));
    }
  });
}

}  // namespace zut
