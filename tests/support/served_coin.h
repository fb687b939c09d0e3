// A chain the fake server serves with one coin on it, as the payment tests need: the coin proven
// by its own funding transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/network.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"

namespace zut::test {

using Broadcast = std::function<FakeReply(const Json& params)>;

// A served chain at tip 100: one confirmed, non-coinbase coin on the given address, with its
// funding transaction (returned); every other address is empty. Broadcasts go to `broadcast`
// when given.
inline FundingTx serve_coin(FakeElectrumServer& server, const std::string& address, int64_t value,
                            Broadcast broadcast = {}, std::chrono::milliseconds balance_delay = {}) {
  const std::string sh = script_to_scripthash(address_to_script(address));
  const FundingTx funding = funding_tx(address, value);
  const std::string coin_txid = funding.txid;
  server.set_handler([=](const std::string& method, const Json& params) -> std::optional<FakeReply> {
    const bool mine = params.is_array() && !params.empty() && params[0] == sh;
    if (method == "blockchain.scripthash.get_balance")
      return FakeReply::ok({{"confirmed", mine ? value : 0}, {"unconfirmed", 0}}).after(balance_delay);
    if (method == "blockchain.scripthash.listunspent")
      return FakeReply::ok(
          mine ? Json::array({{{"tx_hash", coin_txid}, {"tx_pos", 0}, {"height", 90}, {"value", value}}})
               : Json::array());
    if (method == "blockchain.scripthash.get_history")
      return FakeReply::ok(mine ? Json::array({{{"tx_hash", coin_txid}, {"height", 90}}}) : Json::array());
    if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
    if (method == "blockchain.transaction.get") {
      if (params == Json::array({coin_txid, false})) return FakeReply::ok(funding.hex);
      return FakeReply::ok({{"vin", Json::array({{{"txid", txid_of(1)}}})}});
    }
    if (method == "blockchain.transaction.broadcast" && broadcast) return broadcast(params);
    return std::nullopt;
  });
  return funding;
}

}  // namespace zut::test
