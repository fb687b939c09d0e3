// The wallet file's own actions: backups, the phrase shown again, the password changed, the
// history written out. GUI thread only.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/files.h"
#include "core/wallet/history.h"
#include "gui/dialogs/secrets.h"
#include "gui/format.h"
#include "gui/window/window.h"

namespace zut {

namespace {

// The user's words for a failed backup: the system's cause for a disk failure, the core's text
// otherwise.
QString backup_failure_text(const QString& path, const std::exception& e) {
  return QString("The backup could not be written to %1\n\nReason: %2\n\nThe wallet file is unchanged.")
      .arg(QDir::toNativeSeparators(path), failure_reason(e));
}

}  // namespace

std::optional<QString> ZUTWalletWindow::_export_target(const QString& path, const QString& what) {
  QString real;
  try {
    real = QString::fromStdString(resolve_path(path.toStdString()).string());
    check_write_target(real.toStdString(), "Cannot write");
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, "Error",
                 QString("%1 could not be written to %2\n\nReason: %3")
                     .arg(what, QDir::toNativeSeparators(path), failure_reason(e)));
    return std::nullopt;
  }
  if (QFileInfo::exists(real)) {
    const QString named = real == QFileInfo(path).absoluteFilePath()
                              ? QFileInfo(path).fileName()
                              : QDir::toNativeSeparators(real) + " (through the link " + QFileInfo(path).fileName() +
                                    ")";
    QMessageBox box(QMessageBox::Question, "Replace the file?",
                    "A file named " + named + " already exists.\n\nReplace it?", QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return std::nullopt;
  }
  return real;
}

// Runs in the GUI thread, as the other writes of the file a user asks for do: the user waits for
// the check anyway, and nothing else writes meanwhile.
void ZUTWalletWindow::_backup_wallet() {
  if (!_wallet || !file_path()) return;
  const QString own = *file_path();
  const QFileInfo own_info(own);
  QString suggested = own_info.absoluteDir().filePath(own_info.completeBaseName() + "-" +
                                                      QDate::currentDate().toString(Qt::ISODate) + ".zutw");
  for (;;) {
    // The wallet file itself is refused before any question about replacing it.
    const QString path = QFileDialog::getSaveFileName(this, "Back up the wallet", suggested, "ZUT Wallet (*.zutw)",
                                                      nullptr, QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) return;
    suggested = path;
    // The file a link names is the one replaced: the question and the result name it.
    std::string dest;
    try {
      dest = resolve_path(path.toStdString()).string();
      check_write_target(dest, "Cannot write backup");
    } catch (const std::exception& e) {
      show_message(this, QMessageBox::Critical, "Error", backup_failure_text(path, e));
      continue;
    }
    const QString real = QString::fromStdString(dest);
    bool replace = false;
    if (QFileInfo::exists(real) && !QFileInfo(real).isDir()) {
      try {
        // A different spelling of the wallet file is refused here, before the question.
        if (std::filesystem::equivalent(std::filesystem::path(dest), std::filesystem::path(own.toStdString())))
          throw InvalidValue("A backup cannot be written over the wallet file itself");
      } catch (const InvalidValue& e) {
        show_message(this, QMessageBox::Warning, "Error", QString::fromStdString(e.what()));
        continue;
      } catch (const std::exception&) {
        // Not comparable here: the backup's own check decides.
      }
      const QString named = real == QFileInfo(path).absoluteFilePath()
                                ? QFileInfo(path).fileName()
                                : QDir::toNativeSeparators(real) + " (through the link " + QFileInfo(path).fileName() +
                                      ")";
      QMessageBox box(QMessageBox::Question, "Replace the file?",
                      "A file named " + named + " already exists.\n\nReplace it with the backup?",
                      QMessageBox::Yes | QMessageBox::No, this);
      box.setTextFormat(Qt::PlainText);
      box.setDefaultButton(QMessageBox::No);
      box.setEscapeButton(QMessageBox::No);
      if (box.exec() != QMessageBox::Yes) continue;
      replace = true;
    }
    size_t pq = 0;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
      pq = _store->backup(dest, replace);
    } catch (const std::exception& e) {
      QApplication::restoreOverrideCursor();
      show_message(this, QMessageBox::Critical, "Error", backup_failure_text(real, e));
      continue;
    }
    QApplication::restoreOverrideCursor();
    // The wallet file keeps which keys the backup holds.
    _save_wallet_async();
    _refresh_backup_bar();
    _log("Backup written and checked: " + QDir::toNativeSeparators(real), palette::GREEN);
    show_message(this, QMessageBox::Information, "Backup done",
                 QString("The backup was written, read back and opened with the wallet's password:\n\n%1\n\n"
                         "It holds %2 post-quantum key(s). It keeps the password it was made with.")
                     .arg(QDir::toNativeSeparators(real))
                     .arg(pq));
    return;
  }
}

void ZUTWalletWindow::_show_phrase() {
  if (!_wallet || !file_path()) return;
  auto [password, accepted] = _ask_password("Enter wallet password:", *file_path());
  if (!accepted) return;
  try {
    _store->check_password(password.toStdString());
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, "Error", QString::fromStdString(e.what()));
    return;
  }
  auto phrase = _wallet->mnemonic();
  if (!phrase) return;
  PhraseDialog dialog(QString::fromStdString(*phrase), this);
  std::fill(phrase->begin(), phrase->end(), '\0');
  dialog.exec();
}

void ZUTWalletWindow::_change_password() {
  if (!_wallet || !file_path()) return;
  ChangePasswordDialog dialog(this);
  dialog.apply = [this](const QString& current, const QString& next) -> QString {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Saves already under way, the loop's too, finish with the old password first: none of them
    // can write the file after the new one.
    try {
      _store->change_password(current.toStdString(), next.toStdString());
    } catch (const std::exception& e) {
      QApplication::restoreOverrideCursor();
      return QString::fromStdString(e.what());
    }
    QApplication::restoreOverrideCursor();
    _log("Wallet password changed", palette::GREEN);
    _on_save_done(*file_path(), true, {});
    return {};
  };
  if (dialog.exec() != QDialog::Accepted) return;
  show_message(this, QMessageBox::Information, "Password changed",
               "The wallet file is now encrypted with the new password:\n" + QDir::toNativeSeparators(*file_path()) +
                   "\n\nBackups made before keep the password they were made with.");
}

// Runs in the GUI thread: the rows are copied out of the history, and the file is small.
void ZUTWalletWindow::_export_history() {
  if (!_wallet || !file_path()) return;
  const QString own = *file_path();
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  QString suggested = QDir(folder).filePath(QFileInfo(own).completeBaseName() + "-history-" +
                                            QDate::currentDate().toString(Qt::ISODate) + ".csv");
  for (;;) {
    // The question before replacing a file names the file a link leads to: ours, not the dialog's.
    const QString chosen = QFileDialog::getSaveFileName(this, "Export the history", suggested, "CSV files (*.csv)",
                                                        nullptr, QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty()) return;
    suggested = chosen;
    if (same_file(chosen.toStdString(), own.toStdString())) {
      show_message(this, QMessageBox::Warning, "Error", "The history cannot be written over the wallet file itself");
      continue;
    }
    const std::optional<QString> target = _export_target(chosen, "The history");
    if (!target) continue;
    const QString path = *target;
    const std::vector<HistoryRow> rows = _bridge->session.history.rows(_bridge->chain_height());
    try {
      write_file_atomically(path.toStdString(),
                            history_csv(rows, [this](const std::string& txid) { return _wallet->tx_label(txid); }),
                            "Cannot write the history");
    } catch (const std::exception& e) {
      show_message(this, QMessageBox::Critical, "Error",
                   QString("The history could not be written to %1\n\nReason: %2")
                       .arg(QDir::toNativeSeparators(path), failure_reason(e)));
      continue;
    }
    const auto unread = std::count_if(rows.begin(), rows.end(), [](const HistoryRow& r) { return !r.fetched; });
    QString text = QString("%1 transaction(s) written to:\n\n%2").arg(rows.size()).arg(QDir::toNativeSeparators(path));
    if (unread > 0)
      text +=
          QString("\n\n%1 of them could not be read from the server yet: their amount and fee are empty.").arg(unread);
    _log(QString("History exported: %1 transaction(s) to %2").arg(rows.size()).arg(QDir::toNativeSeparators(path)),
         palette::GREEN);
    show_message(this, QMessageBox::Information, "History exported", text);
    return;
  }
}

}  // namespace zut
