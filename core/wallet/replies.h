// Readers of server replies shared by the synchronisation code.
#pragma once

#include <optional>
#include <vector>

#include "core/wallet.h"

namespace zut {

// A history reply; InvalidValue on a wrong shape (replies are untrusted).
std::vector<HistoryEntry> parse_history_reply(const std::optional<Json>& reply);

}  // namespace zut
