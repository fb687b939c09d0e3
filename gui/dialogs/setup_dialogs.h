// Wallet setup dialogs: the password row, the new-wallet and restore dialogs.
#pragma once

#include <QDialog>
#include <QKeySequence>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/wallet.h"

class QDialogButtonBox;
class QHBoxLayout;
class QLineEdit;
class QPlainTextEdit;

namespace zut {

// Shows or hides the password of the field that has the focus.
inline const QKeySequence PASSWORD_TOGGLE_KEYS{int(Qt::ALT) | int(Qt::Key_V)};

// A masked line edit and its row with the "👁" show/hide toggle, which the mouse and
// PASSWORD_TOGGLE_KEYS reach and Tab passes by; the caller adds the row.
std::pair<QLineEdit*, QHBoxLayout*> make_password_row(const QString& placeholder = QStringLiteral("Password"));

// Passwords are counted in Unicode code points, never in UTF-8 bytes or UTF-16 units.
int password_length(const QString& password);

class NewWalletDialog : public QDialog {
  Q_OBJECT

 public:
  explicit NewWalletDialog(QWidget* parent = nullptr);
  // (wallet, phrase, password); the wallet leaves the dialog. Empty unless accepted.
  std::tuple<std::unique_ptr<ZUTWallet>, std::optional<std::string>, QString> get_result();

  QLineEdit* pass1 = nullptr;
  QLineEdit* pass2 = nullptr;
  QDialogButtonBox* buttons = nullptr;
  std::unique_ptr<ZUTWallet> _wallet;
  std::optional<std::string> _mnemonic;
  std::optional<QString> _password;

  void _on_ok();
  void _apply_theme();
};

class RestoreWalletDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RestoreWalletDialog(QWidget* parent = nullptr);
  // (wallet, password); the wallet leaves the dialog. Empty unless accepted.
  std::pair<std::unique_ptr<ZUTWallet>, QString> get_result();

  QPlainTextEdit* seed_edit = nullptr;
  QLineEdit* pass_edit = nullptr;
  QDialogButtonBox* buttons = nullptr;
  std::unique_ptr<ZUTWallet> _wallet;
  std::optional<QString> _password;

  void _on_ok();
  void _apply_theme();
};

}  // namespace zut
