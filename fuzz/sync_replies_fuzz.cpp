// Server answers as the synchronisation reads them: balances, unspent lists and histories of
// every shape, applied to a wallet's addresses and summed as the wallet page shows them.
// Input: a JSON array whose element i, [balance, unspent, history], answers address i.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/network/protocol.h"
#include "core/network/replies.h"
#include "core/wallet.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/test_wallet.h"

using namespace zut;

namespace {

ZUTWallet* wallet;
std::vector<std::string> scripthashes;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wallet = fuzz::new_test_wallet();
  scripthashes = wallet->_scripthashes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Json> answers;
  try {
    answers = proto::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const InvalidValue&) {
    return 0;
  }
  if (!answers || !answers->is_array()) return 0;
  for (const auto& sh : scripthashes) wallet->_replace_address_state(sh, {}, {}, std::vector<HistoryEntry>{});

  for (size_t i = 0; i < answers->size(); ++i) {
    const Json& a = (*answers)[i];
    auto part = [&](size_t k) -> std::optional<Json> {
      if (a.is_array() && k < a.size()) return a[k];
      return std::nullopt;
    };
    try {
      const Balance balance = parse_balance(part(0));
      std::vector<UTXO> utxos;
      for (auto& u : parse_unspent(part(1))) {
        FUZZ_CHECK(u.value >= 0 && u.value <= 21'000'000 * COIN);
        FUZZ_CHECK(u.tx_hash == fuzz::lower(u.tx_hash) && u.tx_hash.size() == 64);
        UTXO x;
        x.txid = std::move(u.tx_hash);
        x.vout = u.tx_pos;
        x.value = u.value;
        x.height = u.height;
        x.is_coinbase = u.tx_pos % 2 == 1;
        utxos.push_back(std::move(x));
      }
      auto history = parse_history(part(2));
      // An answer for a scripthash the wallet does not have must change nothing.
      FUZZ_CHECK(!wallet->_replace_address_state(std::string(64, 'f'), balance, utxos, history, true));
      wallet->_replace_address_state(scripthashes[i % scripthashes.size()], balance, utxos, std::move(history));
    } catch (const InvalidValue&) {
      // The address keeps what it had.
    }
  }
  wallet->_dedup_utxos();

  for (int64_t tip : {int64_t{0}, int64_t{100}, int64_t{1} << 40}) {
    const int64_t spendable = wallet->balance_spendable(tip);
    FUZZ_CHECK(spendable <= wallet->balance_confirmed());
    wallet->balance_by_type(tip);
    wallet->selection_candidates(tip);
    if (spendable > 0) (void)wallet->get_utxos_for_amount(spendable / 2, 1000, tip);
  }
  wallet->balance_total();
  for (const auto& u : wallet->utxos()) FUZZ_CHECK(u.address.empty() == u.script.empty());
  return 0;
}
