#include "core/wallet/tx_view.h"

#include "core/amount.h"
#include "core/transaction/parse.h"

namespace zut {

std::optional<std::string> output_address(ByteView script, const NetworkParams& network) {
  if (auto address = script_to_address(script, network)) return address;
  if (script.size() == 23 && script[0] == 0xa9 && script[1] == 0x14 && script[22] == 0x87)
    return base58check_encode(network.p2sh_prefix, script.subspan(2, 20));
  // The same hrp as pubkey_to_pq_address, so the wallet's own p2pq outputs read back as its addresses.
  if (script.size() == 22 && script[0] == 0x52 && script[1] == 0x14)
    return bech32_encode(network.pq_hrp.value_or(network.segwit_hrp.value_or("zut")), 2, script.subspan(2));
  return std::nullopt;
}

TxView read_tx_view(const std::string& txid, std::string_view raw_hex, const NetworkParams& network) {
  const Transaction tx = read_checked_tx(txid, raw_hex);
  TxView view;
  view.txid = tx.txid();
  view.coinbase = is_coinbase(tx);
  view.inputs.reserve(tx.inputs.size());
  for (const auto& in : tx.inputs) view.inputs.push_back({in.txid, in.vout});
  view.outputs.reserve(tx.outputs.size());
  for (const auto& out : tx.outputs) {
    view.total_out += out.value;  // checked: at most the supply in all
    view.outputs.push_back({out.value, out.script, output_address(out.script, network)});
  }
  const size_t raw_size = raw_hex.size() / 2;
  view.size = raw_size;
  const size_t base = tx._has_witness() ? tx.serialize(false).size() : raw_size;
  view.vsize = (base * 3 + raw_size + 3) / 4;
  return view;
}

TxStatus tx_status(const TxView& view, const WalletHistory& history, int64_t tip, std::optional<int64_t> utxo_height) {
  TxStatus status;
  int64_t height = 0;
  if (auto row = history.row(view.txid, tip)) {
    height = row->height;
    status.time = row->time;
  } else if (utxo_height) {
    height = *utxo_height;
  }
  // Without a tip nothing can be counted: pending, like a height above it.
  if (height > 0 && height <= tip) {
    status.height = height;
    status.confirmations = tip - height + 1;
  } else {
    status.time.reset();
  }

  if (view.coinbase || view.inputs.empty()) return status;
  int64_t in_total = 0;
  for (const auto& in : view.inputs) {
    const auto prev = history.checked_tx(in.txid);
    if (!prev || in.vout >= prev->outputs.size()) return status;
    in_total = add_sat(in_total, prev->outputs[in.vout].first);
  }
  // Checked transactions each pay at most the supply; more than that in total cannot be real.
  if (in_total <= MAX_MONEY && in_total >= view.total_out) status.fee = in_total - view.total_out;
  return status;
}

}  // namespace zut
