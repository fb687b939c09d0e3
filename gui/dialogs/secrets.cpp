// Backups of the wallet file, the recovery phrase shown again, the password changed.
#include "gui/secrets.h"

#include <QApplication>
#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>

#include "core/files.h"
#include "gui/dialogs.h"
#include "gui/theme.h"
#include "gui/window.h"

namespace zut {

namespace {

// The user's words for a failed backup: the system's cause for a disk failure, the core's text
// otherwise.
QString backup_failure_text(const QString& path, const std::exception& e) {
  return QString("The backup could not be written to %1\n\nReason: %2\n\nThe wallet file is unchanged.")
      .arg(QDir::toNativeSeparators(path), failure_reason(e));
}

}  // namespace

PhraseDialog::PhraseDialog(const QString& phrase, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Your Recovery Phrase");
  setModal(true);
  setMinimumWidth(500);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  auto* intro = new QLabel(
      "<b>Write down these 12 words in order and store them safely.</b><br>Anyone with these words can access "
      "your funds.",
      this);
  intro->setTextFormat(Qt::RichText);
  layout->addWidget(intro);
  phrase_label = new QLabel(this);
  phrase_label->setObjectName("phraseLabel");
  phrase_label->setTextFormat(Qt::RichText);  // our own markup around the escaped words
  phrase_label->setTextInteractionFlags(Qt::NoTextInteraction);
  phrase_label->setWordWrap(true);
  phrase_label->setText(phrase_html(phrase.toHtmlEscaped()));
  layout->addWidget(phrase_label);
  auto* note = new QLabel(
      "The recovery phrase does not bring back post-quantum keys: only the wallet file and its backups hold "
      "them.",
      this);
  note->setObjectName("phraseNote");
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

PhraseDialog::~PhraseDialog() { phrase_label->clear(); }

void PhraseDialog::done(int result) {
  phrase_label->clear();
  QDialog::done(result);
}

ChangePasswordDialog::ChangePasswordDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Change Password");
  setModal(true);
  setMinimumWidth(500);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->addWidget(new QLabel("Current password:", this));
  QHBoxLayout* row;
  std::tie(current_edit, row) = make_password_row("Current password");
  layout->addLayout(row);
  layout->addWidget(new QLabel("New password:", this));
  std::tie(new_edit, row) = make_password_row("Password (min 10 chars)");
  layout->addLayout(row);
  std::tie(confirm_edit, row) = make_password_row("Confirm password");
  layout->addLayout(row);
  auto* note = new QLabel(
      "Backups made before keep the password they were made with; make a new backup to have one under the "
      "new password.",
      this);
  note->setObjectName("passwordNote");
  note->setWordWrap(true);
  layout->addWidget(note);
  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &ChangePasswordDialog::_on_ok);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  install_sheet(this, PASSWORD_PROMPT_QSS);
}

ChangePasswordDialog::~ChangePasswordDialog() { _clear(); }

void ChangePasswordDialog::_clear() {
  for (QLineEdit* e : {current_edit, new_edit, confirm_edit}) e->clear();
}

QString ChangePasswordDialog::new_password_problem(const QString& first, const QString& second) {
  if (first.isEmpty()) return "Password cannot be empty";
  if (first != second) return "Passwords do not match";
  if (password_length(first) < 10) return "Password must be at least 10 characters";
  return {};
}

void ChangePasswordDialog::_on_ok() {
  const QString problem = new_password_problem(new_edit->text(), confirm_edit->text());
  if (!problem.isEmpty()) return show_message(this, QMessageBox::Warning, "Error", problem);
  const QString error = apply ? apply(current_edit->text(), new_edit->text()) : QString();
  if (!error.isEmpty()) return show_message(this, QMessageBox::Critical, "Error", error);
  _clear();
  accept();
}

void ZUTWalletWindow::_refresh_backup_bar() {
  if (!wallet || !backup_bar) return;
  const size_t n = wallet->pq_not_backed_up().size();
  backup_label->setText(QString("%1 post-quantum key(s) in no backup").arg(n));
  backup_bar->setVisible(n > 0);
}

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
  if (!wallet || !file_path()) return;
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
      pq = store->backup(dest, replace);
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
  if (!wallet || !file_path()) return;
  auto [password, accepted] = _ask_password("Enter wallet password:", *file_path());
  if (!accepted) return;
  try {
    store->check_password(password.toStdString());
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, "Error", QString::fromStdString(e.what()));
    return;
  }
  auto phrase = wallet->mnemonic();
  if (!phrase) return;
  PhraseDialog dialog(QString::fromStdString(*phrase), this);
  std::fill(phrase->begin(), phrase->end(), '\0');
  dialog.exec();
}

void ZUTWalletWindow::_change_password() {
  if (!wallet || !file_path()) return;
  ChangePasswordDialog dialog(this);
  dialog.apply = [this](const QString& current, const QString& next) -> QString {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Saves already under way, the loop's too, finish with the old password first: none of them
    // can write the file after the new one.
    try {
      store->change_password(current.toStdString(), next.toStdString());
    } catch (const std::exception& e) {
      QApplication::restoreOverrideCursor();
      return QString::fromStdString(e.what());
    }
    QApplication::restoreOverrideCursor();
    _log("Wallet password changed", palette::GREEN);
    _on_save_done(*file_path(), true, {});
    return {};
  };
  dialog.exec();
}

}  // namespace zut
