#include "gui/pages/console_tab.h"

#include <QTime>

#include "core/common.h"

namespace zut {

ConsoleTab::ConsoleTab(QWidget* parent) : QTextEdit(parent) {
  setObjectName("console");
  setReadOnly(true);
  // Tab goes on to the next part of the page.
  setTabChangesFocus(true);
}

void ConsoleTab::log(const QString& message, const QString& color) {
  // Messages carry server and file texts: never let them become markup, more lines or reversed
  // text.
  const QString shown = QString::fromStdString(printable(message.toStdString()));
  append(QString("<span style=\"color:%4\">[%1]</span> <span style=\"color:%2\">%3</span>")
             .arg(QTime::currentTime().toString("HH:mm:ss"), color.toHtmlEscaped(), shown.toHtmlEscaped(),
                  QString(palette::MUTED)));
  moveCursor(QTextCursor::End);
}

}  // namespace zut
