// The send dialog and the window's send action.
#include "gui/window.h"

namespace zut {

void ZUTWalletWindow::_send() {}

}  // namespace zut
