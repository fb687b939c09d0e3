#include "gui/feedback.h"

#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QToolTip>
#include <QVariant>
#include <algorithm>

namespace zut {

namespace {
// What the button had before the confirmation, given back when it ends.
constexpr const char* OWN_TEXT = "zutCopiedOwnText";
constexpr const char* OWN_MIN = "zutCopiedOwnMin";
constexpr const char* OWN_MAX = "zutCopiedOwnMax";
constexpr const char* TIMER = "zutCopiedTimer";
}  // namespace

void show_copied(QPushButton* button) {
  auto* timer = button->findChild<QTimer*>(TIMER, Qt::FindDirectChildrenOnly);
  if (!timer) {
    // A child of the button: it goes with it, and never fires into a dead one.
    timer = new QTimer(button);
    timer->setObjectName(TIMER);
    timer->setSingleShot(true);
    timer->setInterval(COPIED_MS);
    QObject::connect(timer, &QTimer::timeout, button, [button] {
      button->setText(button->property(OWN_TEXT).toString());
      button->setMinimumSize(button->property(OWN_MIN).toSize());
      button->setMaximumSize(button->property(OWN_MAX).toSize());
    });
  }
  if (!timer->isActive()) {
    button->setProperty(OWN_TEXT, button->text());
    button->setProperty(OWN_MIN, button->minimumSize());
    button->setProperty(OWN_MAX, button->maximumSize());
    const QSize now = button->size();
    button->setText(COPIED_BUTTON_TEXT);
    // Held at its size, so the layout moves nothing; wider only when the confirmation would not
    // fit at all.
    if (button->isVisible()) button->setFixedSize(std::max(now.width(), button->sizeHint().width()), now.height());
  }
  timer->start();
}

void show_copied(const QPoint& global_pos, QWidget* widget) {
  // Once the events of the menu's closing are through: a tooltip hides at any change of focus or
  // active window, and the window system may still be reporting the menu's.
  QTimer::singleShot(0, widget, [global_pos, widget] {
    QToolTip::showText(global_pos, COPIED_TIP_TEXT, widget, QRect(), COPIED_MS);
  });
}

}  // namespace zut
