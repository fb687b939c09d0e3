// Keyboard use outside dialogs. GUI thread only.
#pragma once

class QKeyEvent;
class QWidget;

namespace zut {

// Outside dialogs Qt presses a push button only with Space: Return and Enter press every push
// button under `root` too.
void install_return_presses(QWidget* root);
// Return or Enter (of the keypad too), without modifiers.
bool is_return_key(const QKeyEvent* e);

}  // namespace zut
