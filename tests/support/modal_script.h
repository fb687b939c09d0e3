// Answering the modal dialogs and boxes a window's flow opens, in GUI tests: a script of steps,
// and the steps of the open flow (its file dialog, its password prompt).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

namespace zut::test {

struct Box {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons = {};
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// Answers the modal widgets that a flow opens. Message boxes are recorded and closed with OK (or
// with their button named `press`, when they have one), a Yes/No question with the next of
// `answers` (NoButton: Escape); every other modal (dialogs,
// file dialogs, the password prompt) is handed to the next scripted step. A modal nobody
// expected is rejected, and a question nobody expected is answered Yes (which ends the flows
// that ask one); both fail the test, so a test never hangs.
class ModalScript {
 public:
  ModalScript() {
    // A dialog already open when the script starts is the one under test, not a new modal: the
    // poll may see it again between a box closing and the dialog's own accept.
    if (QWidget* open = QApplication::activeModalWidget()) _handled.emplace_back(open);
    _timer.setInterval(5);
    QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
    _timer.start();
  }
  ~ModalScript() {
    _timer.stop();
    EXPECT_TRUE(steps.empty()) << steps.size() << " scripted dialog(s) never appeared";
  }
  ModalScript& then(std::function<void(QWidget*)> step) {
    steps.push_back(std::move(step));
    return *this;
  }

  std::vector<Box> boxes;
  std::deque<std::function<void(QWidget*)>> steps;
  std::deque<QMessageBox::StandardButton> answers;
  QString press;

 private:
  void _poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    // A progress box asks nothing: the work it shows ends it.
    if (qobject_cast<QProgressDialog*>(w)) return;
    for (const auto& h : _handled)
      if (h == w) return;
    _handled.emplace_back(w);
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      const QMessageBox::StandardButton def = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                                   : QMessageBox::NoButton;
      boxes.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons(), def});
      for (QAbstractButton* b : box->buttons())
        if (!press.isEmpty() && b->text() == press) {
          QTimer::singleShot(0, b, &QAbstractButton::click);
          return;
        }
      if (box->button(QMessageBox::Yes)) {
        if (answers.empty()) ADD_FAILURE() << "unexpected question: " << box->windowTitle().toStdString();
        const QMessageBox::StandardButton answer = answers.empty() ? QMessageBox::Yes : answers.front();
        if (!answers.empty()) answers.pop_front();
        QPointer<QMessageBox> target(box);
        QTimer::singleShot(0, [target, answer] {
          if (!target) return;
          if (answer == QMessageBox::NoButton) return QTest::keyClick(target, Qt::Key_Escape);
          target->button(answer)->click();
        });
        return;
      }
      QTimer::singleShot(0, box, [box] {
        if (auto* ok = box->button(QMessageBox::Ok))
          ok->click();
        else
          box->reject();
      });
      return;
    }
    if (steps.empty()) {
      ADD_FAILURE() << "unexpected modal: " << w->windowTitle().toStdString();
      if (auto* d = qobject_cast<QDialog*>(w)) QTimer::singleShot(0, d, &QDialog::reject);
      return;
    }
    auto step = std::move(steps.front());
    steps.pop_front();
    // Deferred: a step may open a nested modal loop, and this timer must keep polling meanwhile.
    QPointer<QWidget> target(w);
    QTimer::singleShot(0, [step, target] {
      if (target) step(target);
    });
  }

  QTimer _timer;
  std::vector<QPointer<QWidget>> _handled;
};

// The file dialog's step: types `path` as a user would (empty: cancels), keeping the dialog's
// title and preset file.
inline std::function<void(QWidget*)> choose_file(QString path, QString* title = nullptr, QString* preset = nullptr,
                                                 QStringList filters = {"ZUT Wallet (*.zutw)"}) {
  return [=](QWidget* w) {
    auto* fd = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(fd, nullptr);
    if (title) *title = fd->windowTitle();
    if (preset) *preset = fd->selectedFiles().value(0);
    EXPECT_EQ(fd->nameFilters(), filters);
    if (path.isEmpty()) return fd->reject();
    // selectFile() leaves a focused name field alone, so type the path as a user would.
    auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(path);
    static_cast<QDialog*>(fd)->accept();  // QFileDialog's own accept, through the public base
  };
}

// The password prompt's step: types `password` and presses OK (or Cancel); `before` runs just
// before the press.
inline std::function<void(QWidget*)> answer_password(QString password, bool accept, std::function<void()> before = {}) {
  return [=](QWidget* w) {
    auto* d = qobject_cast<QDialog*>(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Password");
    auto* label = d->findChild<QLabel*>();
    EXPECT_EQ(label->text(), "Enter wallet password:");
    auto* edit = d->findChild<QLineEdit*>();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    edit->setText(password);
    if (before) before();
    auto* buttons = d->findChild<QDialogButtonBox*>();
    buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
  };
}

}  // namespace zut::test
