// Waiting in GUI tests: the event loop keeps running (queued signals, timers, modal boxes)
// until the condition holds. The limit only decides how long a failing test takes.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <functional>

namespace zut::test {

inline bool wait_for(const std::function<bool()>& pred, int limit_ms = 120000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limit_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Answers the next message box, whenever it opens, and keeps its text.
inline void answer_next_box(QString* text) {
  QTimer::singleShot(50, [text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return answer_next_box(text);
    *text = box->text();
    box->accept();
  });
}

// Presses the button labelled `button` in the next message box, whenever it opens, and keeps the
// box's title and text.
inline void press_in_next_box(const QString& button, QString* text, QString* title = nullptr) {
  QTimer::singleShot(50, [button, text, title] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return press_in_next_box(button, text, title);
    *text = box->text();
    if (title) *title = box->windowTitle();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == button) return b->click();
    box->reject();
  });
}

}  // namespace zut::test
