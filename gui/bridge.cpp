#include "gui/bridge.h"

namespace zut {

AsyncBridge::AsyncBridge(QObject* parent) : QObject(parent) {}

// The network thread does not exist yet: the requests are accepted and dropped.
void AsyncBridge::start() {}
void AsyncBridge::sync_wallet() {}
void AsyncBridge::send_tx(const QString&, qint64, qint64, const QString&) {}
void AsyncBridge::fetch_tx_info(const QString&) {}

}  // namespace zut
