// The JSON list of unspent outputs that build-tx spends: whatever is accepted belongs to the
// wallet, stays within the coin supply, and can be planted and selected from.
#include <cstddef>
#include <cstdint>

#include "cli/utxo_list.h"
#include "core/transaction.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/test_wallet.h"

using namespace zut;

namespace {

ZUTWallet* wallet;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wallet = fuzz::new_test_wallet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::pair<Balance, std::vector<UTXO>>> list;
  try {
    list = read_utxo_list(std::string_view(reinterpret_cast<const char*>(data), size), *wallet);
  } catch (const InvalidValue&) {
    return 0;
  }
  for (const auto& sh : wallet->_scripthashes()) wallet->_replace_address_state(sh, {}, {}, std::nullopt);
  int64_t total = 0;
  for (const auto& [address, entry] : list) {
    FUZZ_CHECK(wallet->is_mine(address));
    int64_t sum = 0;
    for (const auto& u : entry.second) sum += u.value;
    FUZZ_CHECK(sum == entry.first.confirmed + entry.first.unconfirmed);
    total += sum;
    FUZZ_CHECK(total <= MAX_MONEY);
    wallet->_replace_address_state(wallet->get_address_info(address)->scripthash, entry.first, entry.second,
                                   std::nullopt);
  }
  FUZZ_CHECK(wallet->balance_total() == total);
  if (total > 0) (void)wallet->get_utxos_for_amount(total / 2, 1000, 100);
  return 0;
}
