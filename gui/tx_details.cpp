// Transaction details: the fetch on double-click and the details dialog.
#include "gui/window.h"

namespace zut {

void ZUTWalletWindow::_on_utxo_double_click(int, int) {}
void ZUTWalletWindow::_on_tx_info(const QString&, const QVariantMap&) {}

}  // namespace zut
