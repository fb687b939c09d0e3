// The wallet's secrets after creation: the phrase shown again, the password changed.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace zut {

// The recovery phrase as the creation screen shows it. Its text lives only in the label, which
// the dialog clears as it closes; the label takes no selection, so nothing copies it.
class PhraseDialog : public QDialog {
  Q_OBJECT

 public:
  PhraseDialog(const QString& phrase, QWidget* parent = nullptr);
  ~PhraseDialog() override;
  void done(int result) override;

  QLabel* phrase_label = nullptr;
};

// Current password, the new one twice. The caller re-encrypts the file on accept.
class ChangePasswordDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ChangePasswordDialog(QWidget* parent = nullptr);
  ~ChangePasswordDialog() override;
  // The rules of creation: not empty, the two the same, at least 10 characters; the refusal's
  // text, or empty when the new password passes.
  static QString new_password_problem(const QString& first, const QString& second);

  QLineEdit* current_edit = nullptr;
  QLineEdit* new_edit = nullptr;
  QLineEdit* confirm_edit = nullptr;
  QDialogButtonBox* buttons = nullptr;
  // Runs on OK once the new password passes; returns an error text to show (the dialog stays) or
  // empty to close.
  std::function<QString(const QString& current, const QString& next)> apply;

 private:
  void _on_ok();
  void _clear();
};

}  // namespace zut
