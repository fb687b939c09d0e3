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

void ZUTWalletWindow::_save_wallet_async(std::function<void(const QString& error)> done) {
  if (!wallet || !wallet_path || wallet_path->isEmpty()) {
    if (done) QTimer::singleShot(0, this, [done] { done("The wallet has no file to be saved in"); });
    return;
  }
  ZUTWallet* w = wallet.get();
  const QString qpath = *wallet_path;
  const std::string path = qpath.toStdString();
  const std::string pass = wallet_pass.value_or(QString()).toStdString();
  AsyncBridge* b = bridge;
  // The window waits for every save before it goes, so the job may use it.
  save_tracker().start([this, w, qpath, path, pass, b, done = std::move(done)] {
    QString error;
    try {
      w->save(path, pass);
    } catch (const std::exception& e) {
      error = QString::fromStdString(e.what());
      // Queued to the window like every other error; the wallet in memory stays as it is.
      emit b->error_sig("Could not save the wallet file: " + error);
    }
    // One event: the status bar, the table and the caller's follow-up change together.
    QMetaObject::invokeMethod(
        this,
        [this, qpath, error, done] {
          _on_save_done(qpath, error.isEmpty(), error);
          if (done) done(error);
        },
        Qt::QueuedConnection);
  });
}

void ZUTWalletWindow::_on_save_done(const QString& path, bool ok, const QString& error) {
  // A late save of a file the window has left says nothing about the one it writes now.
  if (!wallet_path || *wallet_path != path) return;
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
  const QString current = wallet_path.value_or(QString());
  const QString password = wallet_pass.value_or(QString());
  QString suggested = current.isEmpty() ? QDir(WALLETS_DIR).filePath("zut_wallet.zutw")
                                        : QFileInfo(current).absoluteDir().filePath(
                                              QFileInfo(current).completeBaseName() + "-new.zutw");
  // A location that cannot be written is explained and the dialog comes back.
  for (;;) {
    // The dialog's own overwrite question guards an existing file.
    const QString path = QFileDialog::getSaveFileName(this, "Save the wallet as", suggested, "ZUT Wallet (*.zutw)");
    if (path.isEmpty()) return;
    // The window already holds the lock of its own file; a second one would refuse.
    const bool same = !current.isEmpty() && QFileInfo(path).absoluteFilePath() == QFileInfo(current).absoluteFilePath();
    std::unique_ptr<WalletLock> lock;
    try {
      if (!same) lock = WalletLock::acquire(path.toStdString());
      wallet->save(path.toStdString(), password.toStdString());
    } catch (const std::exception& e) {
      lock.reset();
      show_message(this, QMessageBox::Critical, "Error", save_failure_text(path, e));
      suggested = path;
      continue;
    }
    if (!same) {
      wallet_lock = std::move(lock);  // the old file's lock goes
      wallet_path = path;
    }
    save_target->set(wallet_path->toStdString(), password.toStdString());
    _log("Wallet saved as " + QDir::toNativeSeparators(path), palette::GREEN);
    _on_save_done(*wallet_path, true, {});
    return;
  }
}

}  // namespace zut
