// The three ways the window obtains its wallet: create, restore, open.
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <string_view>

#include "core/common.h"
#include "gui/app.h"
#include "gui/dialogs/setup_dialogs.h"
#include "gui/format.h"
#include "gui/theme.h"
#include "gui/window/window.h"

namespace zut {

namespace {

const char* const WALLET_FILTER = "ZUT Wallet (*.zutw)";

bool is_wrong_password(const std::exception& e) {
  return dynamic_cast<const InvalidValue*>(&e) && std::string_view(e.what()) == "Wrong password";
}

}  // namespace

void ZUTWalletWindow::_create_wallet() {
  NewWalletDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  auto [new_wallet, phrase, password] = dialog.get_result();
  _finish_new_wallet(std::move(new_wallet), password);
}

void ZUTWalletWindow::_restore_wallet() {
  RestoreWalletDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  auto [new_wallet, password] = dialog.get_result();
  _finish_new_wallet(std::move(new_wallet), password);
}

void ZUTWalletWindow::_finish_new_wallet(std::unique_ptr<ZUTWallet> new_wallet, const QString& password) {
  if (!new_wallet) return;
  QString suggested = QDir(WALLETS_DIR).filePath("zut_wallet.zutw");
  // A location that cannot be written is explained and the dialog comes back with the same
  // wallet: its phrase has been shown already and must stay the one saved.
  for (;;) {
    // The dialog's own overwrite question guards an existing file.
    QString path = QFileDialog::getSaveFileName(this, "Save Wallet", suggested, WALLET_FILTER);
    if (path.isEmpty()) {
      // Never dropped on one Cancel: anything but Yes brings the save dialog back.
      QMessageBox box(QMessageBox::Question, "Discard this new wallet?",
                      "The new wallet has not been saved to a file. If you discard it, only its recovery "
                      "phrase can bring it back.\n\nDiscard it?",
                      QMessageBox::Yes | QMessageBox::No, this);
      box.setTextFormat(Qt::PlainText);
      box.setDefaultButton(QMessageBox::No);
      box.setEscapeButton(QMessageBox::No);
      if (box.exec() == QMessageBox::Yes) return;
      continue;
    }
    auto made = std::make_unique<WalletStore>(*new_wallet);
    try {
      made->save_as(path.toStdString(), password.toStdString());
    } catch (const std::exception& e) {
      // The save writes a temporary file and renames it, so a failure leaves no partial file.
      show_message(this, QMessageBox::Critical, "Error", save_failure_text(path, e));
      suggested = path;
      continue;
    }
    set_wallet(std::move(new_wallet));
    _use_store(std::move(made));
    _show_wallet();
    return;
  }
}

void ZUTWalletWindow::_open_wallet() {
  QString path = QFileDialog::getOpenFileName(this, "Open Wallet", WALLETS_DIR, WALLET_FILTER);
  if (path.isEmpty()) return;
  // Another program holding the file is refused before the password is asked.
  std::unique_ptr<WalletLock> lock;
  try {
    lock = WalletLock::acquire(path.toStdString());
  } catch (const std::exception& e) {
    show_message(this, QMessageBox::Critical, "Error", QString::fromStdString(e.what()));
    return;
  }
  // A wrong password asks again for the same file; any other failure ends the attempt.
  for (;;) {
    auto [password, accepted] = _ask_password("Enter wallet password:", path);
    if (!accepted) return;
    std::unique_ptr<ZUTWallet> loaded;
    try {
      loaded = ZUTWallet::load(path.toStdString(), password.toStdString());
    } catch (const std::exception& e) {
      // Invalid-value failures ("Wrong password", ...) and unreadable files alike: their own text.
      show_message(this, QMessageBox::Critical, "Error", QString::fromStdString(e.what()));
      if (is_wrong_password(e)) continue;
      return;
    }
    set_wallet(std::move(loaded));
    use_file(path, password, std::move(lock));
    _show_wallet();
    return;
  }
}

std::pair<QString, bool> ZUTWalletWindow::_ask_password(const QString& prompt, const QString& file) {
  QDialog dialog(this);
  dialog.setStyleSheet(PASSWORD_PROMPT_QSS);
  dialog.setWindowTitle("Password");
  dialog.setMinimumWidth(PASSWORD_PROMPT_MIN_WIDTH);
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(prompt, &dialog);
  label->setTextFormat(Qt::PlainText);
  layout->addWidget(label);
  if (!file.isEmpty()) {
    // Which wallet the password is for; a long name is shortened in the middle, whole in the tip.
    auto* file_label = new QLabel(&dialog);
    file_label->setObjectName("promptFile");
    file_label->setTextFormat(Qt::PlainText);
    const QString name = QFileInfo(file).fileName();
    file_label->setText(file_label->fontMetrics().elidedText(name, Qt::ElideMiddle, 2 * PASSWORD_PROMPT_MIN_WIDTH));
    file_label->setToolTip(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath()));
    layout->addWidget(file_label);
  }
  auto [edit, row] = make_password_row("Password");
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  keep_fixed_sizes(&dialog);
  bool accepted = dialog.exec() == QDialog::Accepted;
  return {edit->text(), accepted};
}

}  // namespace zut
