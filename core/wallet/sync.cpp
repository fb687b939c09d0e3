#include "core/wallet.h"

namespace zut {

asio::awaitable<void> ZUTWallet::sync(NetworkManager& net_manager) {
  (void)net_manager;
  if (on_sync_status) on_sync_status("Syncing...");
  if (on_balance_updated) on_balance_updated();
  if (on_sync_status) on_sync_status("Synced");
  co_return;
}

}  // namespace zut
