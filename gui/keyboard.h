// Keyboard use outside dialogs. GUI thread only.
#pragma once

class QWidget;

namespace zut {

// Outside dialogs Qt presses a push button only with Space: Return and Enter press every push
// button under `root` too.
void install_return_presses(QWidget* root);

}  // namespace zut
