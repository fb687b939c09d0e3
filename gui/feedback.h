// The short confirmation every "Copy" of the program gives, where it was pressed. GUI thread only.
#pragma once

#include <QString>

class QPoint;
class QPushButton;
class QWidget;

namespace zut {

// How long a confirmation stays.
inline constexpr int COPIED_MS = 1500;
inline constexpr const char* COPIED_BUTTON_TEXT = "Copied ✓";
inline constexpr const char* COPIED_TIP_TEXT = "Copied";

// The button says COPIED_BUTTON_TEXT for COPIED_MS, then its own text again; a press meanwhile
// starts the time again. Its size stays as it is, so nothing around it moves.
void show_copied(QPushButton* button);
// A tooltip COPIED_TIP_TEXT for COPIED_MS at `global_pos`: for a menu's copy action, the point
// where the menu was opened over `widget`.
void show_copied(const QPoint& global_pos, QWidget* widget);

}  // namespace zut
