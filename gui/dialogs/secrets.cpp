/*
 * Builds two modal dialogs around secret text: one shows the recovery phrase, the other takes the
 * current password and a new one typed twice. Both wipe their widgets when they finish and again
 * when destroyed, so no way of closing leaves the text in them. The password dialog checks the new
 * password itself, then hands both passwords to the apply callback and closes only if that returns
 * no error.
 */
#include "gui/dialogs/secrets.h"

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
#include "gui/dialogs/setup_dialogs.h"
#include "gui/format.h"
#include "gui/theme.h"

namespace zut {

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
  // The words are escaped before phrase_html adds its markup, because the label renders rich text:
  // a "<" in the phrase would otherwise be read as a tag.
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

// Covers a dialog destroyed without done() having run. The label is a child widget, deleted only
// by the base destructor, so it still exists here.
PhraseDialog::~PhraseDialog() { phrase_label->clear(); }

// accept() and reject() both end here, so one override covers the Close button and Escape. The
// label is emptied first, since the base call hides the dialog and emits its finished signals.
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

// The order decides which message appears: "abc" with "abd" reports the mismatch, "abc" twice
// reports the length. Length comes from password_length, not from QString's own size.
QString ChangePasswordDialog::new_password_problem(const QString& first, const QString& second) {
  if (first.isEmpty()) return "Password cannot be empty";
  if (first != second) return "Passwords do not match";
  if (password_length(first) < 10) return "Password must be at least 10 characters";
  return {};
}

void ChangePasswordDialog::_on_ok() {
  const QString problem = new_password_problem(new_edit->text(), confirm_edit->text());
  if (!problem.isEmpty()) return show_message(this, QMessageBox::Warning, "Error", problem);
  // Without a callback the change counts as accepted. An error returns before _clear(), so the
  // typed text stays for another try.
  const QString error = apply ? apply(current_edit->text(), new_edit->text()) : QString();
  if (!error.isEmpty()) return show_message(this, QMessageBox::Critical, "Error", error);
  // Cleared before accept(), so whoever reacts to the dialog closing finds empty fields. Work that
  // needs the passwords belongs in apply.
  _clear();
  accept();
}

}  // namespace zut
