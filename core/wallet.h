// Placeholder until the wallet core lands: the unspent-output record only.
#pragma once

#include <cstdint>
#include <string>

#include "core/common.h"

namespace zut {

struct UTXO {
  std::string txid;
  uint32_t vout = 0;
  int64_t value = 0;
  std::string address;
  Bytes script;
  int64_t height = 0;
  int64_t confirmations = 0;
  bool is_coinbase = false;
};

}  // namespace zut
