// The receive dialog, its QR code and the window's receive action.
#include "gui/window.h"

namespace zut {

void ZUTWalletWindow::_receive() {}

}  // namespace zut
