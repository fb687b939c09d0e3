/*
 * Builds the modal dialogs that create or restore a wallet, and the masked password field they
 * share. Each constructor lays out its fields and connects OK to its _on_ok, which checks the
 * input, stays open with a message on a refusal, and stores the wallet and password before
 * accept(). The caller then takes them with get_result, which moves the wallet out and gives empty
 * values unless the dialog was accepted. Both dialogs measure the ten-character minimum with
 * password_length.
 */
#include "gui/dialogs/setup_dialogs.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QVBoxLayout>

#include "core/common.h"
#include "gui/theme.h"
#include "gui/format.h"

namespace zut {

// Edit, toggle and row are made without a parent. They get one when the caller adds the row to a
// dialog's layout; until then nothing else deletes them.
std::pair<QLineEdit*, QHBoxLayout*> make_password_row(const QString& placeholder) {
  auto* row = new QHBoxLayout;
  row->setSpacing(4);
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  edit->setPlaceholderText(placeholder);
  auto* toggle = new QPushButton("👁");
  toggle->setObjectName("pwToggle");
  toggle->setCheckable(true);
  fix_size(toggle, 34);
  // Out of the Tab chain, so Tab goes from field to field and on to OK; the shortcut is the
  // keyboard's way to it. A click leaves the focus in the field.
  toggle->setFocusPolicy(Qt::NoFocus);
  toggle->setToolTip("Show / hide password (" + PASSWORD_TOGGLE_KEYS.toString(QKeySequence::NativeText) + ")");
  toggle->setAccessibleName("Show password");
  toggle->setCursor(Qt::PointingHandCursor);
  // The field is the connection's context, so the lambda is disconnected with it and never runs on
  // a deleted edit.
  QObject::connect(toggle, &QPushButton::toggled, edit,
                   [edit](bool on) { edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
  auto* keys = new QShortcut(PASSWORD_TOGGLE_KEYS, edit);
  keys->setContext(Qt::WidgetShortcut);  // only the field that has the focus
  // The shortcut flips the button, not the echo mode, so mouse and keyboard both go through
  // toggled and the button's checked state matches what the field shows.
  QObject::connect(keys, &QShortcut::activated, toggle, &QPushButton::toggle);
  row->addWidget(edit);
  row->addWidget(toggle);
  return {edit, row};
}

// toUcs4 joins surrogate pairs: ten emoji outside the basic plane are 20 units in size() but 10
// here, which just meets the minimum.
int password_length(const QString& password) { return static_cast<int>(password.toUcs4().size()); }

NewWalletDialog::NewWalletDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Create New Wallet");
  setModal(true);
  setMinimumWidth(500);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->addWidget(new QLabel("Choose a strong password to encrypt your wallet:", this));
  QHBoxLayout* row1;
  QHBoxLayout* row2;
  std::tie(pass1, row1) = make_password_row("Password (min 10 chars)");
  std::tie(pass2, row2) = make_password_row("Confirm password");
  layout->addLayout(row1);
  layout->addLayout(row2);
  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &NewWalletDialog::_on_ok);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  _apply_theme();
}

void NewWalletDialog::_apply_theme() { install_sheet(this, NEW_WALLET_QSS); }

void NewWalletDialog::_on_ok() {
  const QString p1 = pass1->text();
  const QString p2 = pass2->text();
  auto refuse = [this](const QString& text) { show_message(this, QMessageBox::Warning, "Error", text); };
  if (p1.isEmpty()) return refuse("Password cannot be empty");
  // Judged before the length, so two different short passwords are reported as not matching.
  if (p1 != p2) return refuse("Passwords do not match");
  if (password_length(p1) < 10) return refuse("Password must be at least 10 characters");

  auto [wallet, phrase] = ZUTWallet::create_new();
  _wallet = std::move(wallet);
  _mnemonic = phrase;
  _password = p1;

  // Our own words only, so rich text is safe here.
  QMessageBox box(QMessageBox::NoIcon, "Your Recovery Phrase",
                  "<b>Write down these 12 words in order and store them safely.</b><br>"
                  "Anyone with these words can access your funds.<br><br>" +
                      phrase_html(QString::fromStdString(phrase).toHtmlEscaped()),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::RichText);
  // Blocks until the phrase box is closed; accept() comes after it, so the caller gets the wallet
  // only once the phrase has been shown.
  box.exec();
  accept();
}

std::tuple<std::unique_ptr<ZUTWallet>, std::optional<std::string>, QString> NewWalletDialog::get_result() {
  if (result() != QDialog::Accepted || !_password) return {nullptr, std::nullopt, QString()};
  // The move empties _wallet while phrase and password are copied, so a second call returns a null
  // wallet beside the same two values.
  return {std::move(_wallet), _mnemonic, *_password};
}

RestoreWalletDialog::RestoreWalletDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Restore Wallet");
  setModal(true);
  setMinimumWidth(500);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);
  layout->addWidget(new QLabel("Enter your 12-word recovery phrase:", this));
  seed_edit = new QPlainTextEdit(this);
  seed_edit->setMaximumHeight(80);
  seed_edit->setPlaceholderText("word1 word2 word3 ...");
  seed_edit->setTabChangesFocus(true);  // a phrase has no tabs; Tab goes on to the password
  layout->addWidget(seed_edit);
  layout->addWidget(new QLabel("Password for this wallet:", this));
  QHBoxLayout* row;
  std::tie(pass_edit, row) = make_password_row("Password (min 10 chars)");
  layout->addLayout(row);
  buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &RestoreWalletDialog::_on_ok);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  _apply_theme();
}

void RestoreWalletDialog::_apply_theme() { install_sheet(this, RESTORE_WALLET_QSS); }

void RestoreWalletDialog::_on_ok() {
  // Drops spaces and line breaks at either end, as a paste may leave them; those between the words
  // reach from_mnemonic unchanged.
  const QString phrase = seed_edit->toPlainText().trimmed();
  const QString password = pass_edit->text();
  // The password is judged before the phrase.
  if (password_length(password) < 10)
    return show_message(this, QMessageBox::Warning, "Error", "Password must be at least 10 characters");
  try {
    // When this throws InvalidValue, _wallet and _password keep their values and the dialog stays
    // open with the phrase still in the field.
    _wallet = ZUTWallet::from_mnemonic(phrase.toStdString());
  } catch (const InvalidValue& e) {
    return show_message(this, QMessageBox::Critical, "Error", QString::fromStdString(e.what()));
  }
  _password = password;
  accept();
}

std::pair<std::unique_ptr<ZUTWallet>, QString> RestoreWalletDialog::get_result() {
  if (result() != QDialog::Accepted || !_password) return {nullptr, QString()};
  // The wallet can be taken once; a later call finds _wallet null.
  return {std::move(_wallet), *_password};
}

}  // namespace zut
