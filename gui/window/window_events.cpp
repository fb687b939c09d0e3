// The window's handlers of the bridge's signals, and the saves of the wallet file. GUI thread
// only, but for the saver threads' bodies.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include "gui/app.h"
#include "gui/dialogs/review.h"
#include "gui/format.h"
#include "gui/window/window.h"

namespace zut {

void ZUTWalletWindow::_on_connected(const QString& server_version) {
  _conn->setText("● Connected");
  _conn->setObjectName("connGreen");
  _conn->setStyleSheet(CONNECTED_QSS);
  _log("Connected: " + server_version, palette::GREEN);
}

void ZUTWalletWindow::_on_disconnected(const QString& reason) {
  _conn->setText("● Disconnected");
  _conn->setStyleSheet(DISCONNECTED_QSS);
  _log(reason.isEmpty() ? QString("Disconnected") : "Disconnected (" + reason + ")", palette::RED);
}

void ZUTWalletWindow::_on_balance() {
  if (!_refresh_timer) {
    _refresh_timer = new QTimer(this);
    _refresh_timer->setSingleShot(true);
    connect(_refresh_timer, &QTimer::timeout, this, &ZUTWalletWindow::_refresh_ui);
  }
  _refresh_timer->start(200);
}

void ZUTWalletWindow::_on_new_block(qint64 height) {
  _block->setText("Block: " + with_commas(height));
  _log(QString("New block: %1").arg(height), palette::ORANGE);
}

// Only the label: the synchronisations that follow the connection refresh the page.
void ZUTWalletWindow::_on_tip(qint64 height) { _block->setText("Block: " + with_commas(height)); }

void ZUTWalletWindow::_on_unreachable() {
  _conn->setText("● No server reachable");
  _conn->setStyleSheet(DISCONNECTED_QSS);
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
  _status->setText(_sync_error_status.isEmpty() ? text : _sync_error_status);
  _log(text, with_errors ? palette::RED : palette::DIALOG_LABEL);
}

void ZUTWalletWindow::_on_error(const QString& text) { _log("Error: " + text, palette::RED); }

void ZUTWalletWindow::_on_tx_sent(const QString& txid, qint64 fee) {
  _log("✅ TX sent: " + txid + " (fee " + format_coins(fee) + " ZUT)", palette::GREEN);
  // The spent coins left the wallet's list with the broadcast: every figure says so at once.
  _refresh_ui();
  show_message(this, QMessageBox::Information, "Sent",
               "Transaction broadcast successfully!\n\nTXID:\n" + txid + "\n\nFee: " + format_coins(fee) +
                   " ZUT\n\nThe coins it spent have left your balance; the network confirms the transaction "
                   "with the next block (usually 1–2 minutes).");
  _save_wallet_async();
}

void ZUTWalletWindow::_on_review(quint64 id, const ReviewPtr& review, const QString& outside_label) {
  // A cancel comes back from the bridge as its console line.
  QString label = review && _wallet ? QString::fromStdString(_wallet->address_label(review->destination)) : QString();
  // Only an imported file can label an address that is not the wallet's.
  bool from_outside = review && _wallet && !_wallet->is_mine(review->destination);
  // The wallet's own label comes first; else the link's, which is the link's word.
  if (label.isEmpty() && !outside_label.isEmpty()) {
    label = outside_label;
    from_outside = true;
  }
  // Over the dialog that asked for the payment, whose form stays behind it.
  QWidget* over = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
  _bridge->decide(id, review && confirm_payment(over, *review, label, from_outside));
}

void ZUTWalletWindow::_on_payment_failed(const QString& reason, bool unanswered) {
  // Without an answer to the broadcast nobody knows whether the node took it.
  // Inside the dialog that asked for the payment, before it closes.
  QWidget* over = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
  show_message(over, QMessageBox::Warning, "Payment not sent",
               unanswered ? reason +
                                "\n\nThe server did not answer: the payment may still reach the network. Look for it "
                                "in the History tab before you pay again."
                          : reason);
}

void ZUTWalletWindow::_save_wallet_async(std::function<void(const QString& error)> done) {
  if (!_wallet || !file_path()) {
    if (done) QTimer::singleShot(0, this, [done] { done("The wallet has no file to be saved in"); });
    return;
  }
  AsyncBridge* b = _bridge;
  // Beware: runs in the saver thread, after the outcome went to _on_save_done. The window waits
  // for every save before it goes, so the job may use it.
  _store->save_in_background([this, b, done = std::move(done)](const SaveOutcome& o) {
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
  _unsaved_label->setToolTip(ok ? QString() : "Could not save the wallet file: " + error);
  _unsaved_bar->setVisible(!ok);
  // Keys this write put on disk may now be listed.
  if (ok) _refresh_ui();
}

void ZUTWalletWindow::_save_wallet_as() {
  if (!_wallet) return;
  if (!_store) _use_store(std::make_unique<WalletStore>(*_wallet));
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
      _store->save_as(path.toStdString());
    } catch (const std::exception& e) {
      show_message(this, QMessageBox::Critical, "Error", save_failure_text(path, e));
      suggested = path;
      continue;
    }
    _log("Wallet saved as " + QDir::toNativeSeparators(path), palette::GREEN);
    _on_save_done(*file_path(), true, {});
    _update_title();
    flash_status("Wallet saved as " + QDir::toNativeSeparators(*file_path()));
    return;
  }
}

}  // namespace zut
