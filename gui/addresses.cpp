// Address management: "+" and "−" on the wallet page.
#include "gui/window.h"

namespace zut {

void ZUTWalletWindow::_on_new_addr_clicked() {}
void ZUTWalletWindow::_on_del_addr_clicked() {}

}  // namespace zut
