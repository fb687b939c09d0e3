// Coins as a server must now prove them: every coin a test pays from comes with its own funding
// transaction, whose bytes hash to the coin's txid and whose output holds the coin's value and
// script. The payment path fetches and checks exactly these.
#pragma once

#include <cstdint>
#include <string>

#include "core/crypto.h"
#include "core/network/protocol.h"
#include "core/transaction.h"

namespace zut::test {

struct FundingTx {
  std::string txid;
  std::string hex;  // raw transaction, as blockchain.transaction.get answers without verbose
};

// A transaction paying `value` to `script` at output `vout` (earlier outputs pay elsewhere);
// `salt` makes transactions of equal outputs distinct.
inline FundingTx funding_tx(const Bytes& script, int64_t value, uint32_t vout = 0, uint32_t salt = 0) {
  Transaction tx;
  std::string prev(64, '0');
  const std::string salt_hex = to_hex(
      Bytes{uint8_t(salt >> 24), uint8_t(salt >> 16), uint8_t(salt >> 8), uint8_t(salt)});
  prev.replace(0, salt_hex.size(), salt_hex);
  prev[63] = '1';  // never the coinbase null outpoint
  tx.add_input(TxInput(prev, salt, Bytes{0x51}));
  const Bytes elsewhere = {0x6a};  // OP_RETURN: pays nobody
  for (uint32_t i = 0; i < vout; ++i) tx.add_output(TxOutput(0, elsewhere));
  tx.add_output(TxOutput(value, script));
  return {tx.txid(), tx.hex()};
}

inline FundingTx funding_tx(const std::string& address, int64_t value, uint32_t vout = 0, uint32_t salt = 0) {
  return funding_tx(address_to_script(address), value, vout, salt);
}

}  // namespace zut::test
