// One transaction as the details dialog shows it, read from its raw bytes and checked against the
// txid asked for, and what the wallet's own records add: where it stands in the chain and its fee.
// The server's decoding is never used: it could describe any transaction under any txid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"
#include "core/crypto.h"
#include "core/wallet/history.h"

namespace zut {

struct TxView {
  struct Input {
    std::string txid;  // the spent output's transaction
    uint32_t vout = 0;
  };
  struct Output {
    int64_t value = 0;
    Bytes script;
    std::optional<std::string> address;  // absent for a script of no standard form
  };

  std::string txid;  // lower case
  bool coinbase = false;
  std::vector<Input> inputs;  // as written, the coinbase's null outpoint included
  std::vector<Output> outputs;
  int64_t total_out = 0;
  size_t size = 0;   // the raw bytes
  size_t vsize = 0;  // witness bytes count a quarter
};

// The transaction in `raw_hex` (either case), decoded for `network`. InvalidValue with a reason
// a user can read for text that is empty, of odd length or not hex, bytes that do not parse,
// outputs out of the coin's range, and "the server sent another transaction" when the bytes
// hash to a txid other than `txid`.
TxView read_tx_view(const std::string& txid, std::string_view raw_hex, const NetworkParams& network);

// The address of an output script of this coin: p2pkh, p2sh, p2wpkh or p2pq; absent otherwise.
[[nodiscard]] std::optional<std::string> output_address(ByteView script, const NetworkParams& network);

// Where the wallet's records place a transaction, and its fee.
struct TxStatus {
  std::optional<int64_t> height;  // absent while pending
  int64_t confirmations = 0;      // 0 while pending
  std::optional<int64_t> time;    // from a block header the wallet fetched
  std::optional<int64_t> fee;
};

// The history's row for the transaction, else `utxo_height` (an output of it the wallet holds,
// seen before the history caught up). A height counts only from 1 up to `tip`; anything else is
// pending. The fee is known only when the history holds every input's transaction, and never
// for a coinbase.
TxStatus tx_status(const TxView& view, const WalletHistory& history, int64_t tip,
                   std::optional<int64_t> utxo_height = std::nullopt);

}  // namespace zut
