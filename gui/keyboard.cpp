/*
 * Lets Return and Enter click push buttons through one event filter shared by the buttons under a
 * root widget.
 */
#include "gui/keyboard.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

namespace zut {

bool is_return_key(const QKeyEvent* e) {
  // Enter on the keypad carries KeypadModifier, so that one is masked out; Shift+Return still
  // fails the test.
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

namespace {

class ReturnPresses : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !is_return_key(static_cast<QKeyEvent*>(event))) return false;
    // A disabled button swallows the key without a click.
    if (button->isEnabled()) button->click();
    return true;
  }
};

}  // namespace

void install_return_presses(QWidget* root) {
  auto* presses = new ReturnPresses(root);
  // Only buttons that exist now get the filter, so call this once the page is built.
  for (auto* button : root->findChildren<QPushButton*>()) button->installEventFilter(presses);
}

}  // namespace zut
