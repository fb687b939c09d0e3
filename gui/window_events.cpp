// The window's handlers of the bridge's signals, and the saves of the wallet file. GUI thread
// only, but for the saver threads' bodies.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "gui/window.h"

namespace zut {

void ZUTWalletWindow::_on_connected(const QString& server_version) {
  conn_label->setText("● Connected");
  conn_label->setObjectName("connGreen");
  conn_label->setStyleSheet(CONNECTED_QSS);
  _log("Connected: " + server_version, palette::GREEN);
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
}

// Only the label: the synchronisations that follow the connection refresh the page.
void ZUTWalletWindow::_on_tip(qint64 height) { block_label->setText("Block: " + with_commas(height)); }

void ZUTWalletWindow::_on_unreachable() {
  conn_label->setText("● No server reachable");
  conn_label->setStyleSheet("color: #fc8181; background: transparent;");
}

void ZUTWalletWindow::_on_status(const SyncReport& report) {
  const QString text = QString::fromStdString(sync_report_text(report));
  const bool wallet_step = report.step == SyncReport::Step::wallet;
  const bool with_errors = wallet_step && report.status.state == SyncStatus::State::synced_with_errors;
  // A pass with errors stays in view until a clean pass; the steps in between go to the console.
  if (with_errors)
    _sync_error_status = text;
  else if (wallet_step && report.status.state == SyncStatus::State::synced)
    _sync_error_status.clear();
  status_label->setText(_sync_error_status.isEmpty() ? text : _sync_error_status);
  _log(text, with_errors ? palette::RED : palette::DIALOG_LABEL);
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

void ZUTWalletWindow::_save_wallet_async(std::function<void(const QString& error)> done) {
  if (!wallet || !file_path()) {
    if (done) QTimer::singleShot(0, this, [done] { done("The wallet has no file to be saved in"); });
    return;
  }
  AsyncBridge* b = bridge;
  // Beware: runs in the saver thread, after the outcome went to _on_save_done. The window waits
  // for every save before it goes, so the job may use it.
  store->save_in_background([this, b, done = std::move(done)](const SaveOutcome& o) {
    const QString error = QString::fromStdString(o.error.value_or(""));
    // Queued to the window like every other error; the wallet in memory stays as it is.
    if (o.error) emit b->error_sig("Could not save the wallet file: " + error);
    if (done)
      QMetaObject::invokeMethod(
          this, [error, done] { done(error); }, Qt::QueuedConnection);
  });
}

void ZUTWalletWindow::_on_save_done(const QString& path, bool ok, const QString& error) {
  // A late save of a file the window has left says nothing about the one it writes now.
  if (file_path() != path) return;
  _save_failing = !ok;
  unsaved_label->setToolTip(ok ? QString() : "Could not save the wallet file: " + error);
  unsaved_bar->setVisible(!ok);
  // Keys this write put on disk may now be listed.
  if (ok && _unsaved_rows > 0) {
    _tables_fp.reset();
    _refresh_ui();
  }
}

void ZUTWalletWindow::_save_wallet_as() {
  if (!wallet) return;
  if (!store) _use_store(std::make_unique<WalletStore>(*wallet));
  const QString current = file_path().value_or(QString());
  QString suggested = current.isEmpty() ? QDir(WALLETS_DIR).filePath("zut_wallet.zutw")
                                        : QFileInfo(current).absoluteDir().filePath(
                                              QFileInfo(current).completeBaseName() + "-new.zutw");
  // A location that cannot be written is explained and the dialog comes back.
  for (;;) {
    // The dialog's own overwrite question guards an existing file.
    const QString path = QFileDialog::getSaveFileName(this, "Save the wallet as", suggested, "ZUT Wallet (*.zutw)");
    if (path.isEmpty()) return;
    try {
      store->save_as(path.toStdString());
    } catch (const std::exception& e) {
      show_message(this, QMessageBox::Critical, "Error", save_failure_text(path, e));
      suggested = path;
      continue;
    }
    _log("Wallet saved as " + QDir::toNativeSeparators(path), palette::GREEN);
    _on_save_done(*file_path(), true, {});
    return;
  }
}

}  // namespace zut
