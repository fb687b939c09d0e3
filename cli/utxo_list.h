// The unspent outputs that build-tx spends, read from a JSON list the user gives.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wallet.h"

namespace zut {

// What a list given to build-tx may weigh.
inline constexpr size_t MAX_UTXO_LIST_BYTES = 16u << 20;

// By address: the balance record and the outputs of the list's entries for it. InvalidValue
// for text that is not a JSON array, an entry with a missing or wrong member, a value out of
// range, an outpoint listed twice, an address not in `wallet`, or values that add up to more
// coins than can exist.
std::map<std::string, std::pair<Balance, std::vector<UTXO>>> read_utxo_list(std::string_view text,
                                                                            const ZUTWallet& wallet);

}  // namespace zut
