// The wallet page's Console tab: what the wallet did, a timed line each. GUI thread only.
#pragma once

#include <QString>
#include <QTextEdit>

#include "gui/theme.h"

namespace zut {

class ConsoleTab : public QTextEdit {
  Q_OBJECT

 public:
  explicit ConsoleTab(QWidget* parent = nullptr);

  // One line in `color`; the text is shown as text, whatever it holds.
  void log(const QString& message, const QString& color = QString(palette::SECONDARY));
};

}  // namespace zut
