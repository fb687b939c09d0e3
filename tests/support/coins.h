// The coins tests plant and the ids of their transactions. Coins a test pays from are as a server
// must now prove them: each comes with its own funding transaction, whose bytes hash to the coin's
// txid and whose output holds the coin's value and script. The payment path fetches and checks
// exactly these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "core/crypto.h"
#include "core/network/protocol.h"
#include "core/records.h"
#include "core/transaction.h"

namespace zut::test {

// A made-up transaction id: `n` as 64 hex digits.
inline std::string txid_of(uint64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return buf;
}

// The id of raw bytes given as hex, as a server names what it was sent: their double SHA-256,
// reversed. A transaction's txid when it carries no witness.
inline std::string txid_of(const std::string& hex) {
  Bytes id = dsha256(from_hex(hex));
  std::reverse(id.begin(), id.end());
  return to_hex(id);
}

// A coin as a synchronisation records it: output 0 of `txid`, worth `value`, confirmed at
// `height`. No address or script: where a test plants it, the wallet's book has them.
inline UTXO coin(std::string txid, int64_t value, int64_t height = 100, bool coinbase = false) {
  UTXO u;
  u.txid = std::move(txid);
  u.value = value;
  u.height = height;
  u.is_coinbase = coinbase;
  return u;
}

// The same of the made-up transaction txid_of(n).
inline UTXO coin(uint64_t n, int64_t value, int64_t height = 100, bool coinbase = false) {
  return coin(txid_of(n), value, height, coinbase);
}

// A coin of txid_of(n) on the address `a`, with its address and script.
inline UTXO coin(const AddressInfo& a, uint64_t n, int64_t value, int64_t height = 100) {
  UTXO u = coin(n, value, height);
  u.address = a.address;
  u.script = a.script;
  return u;
}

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
