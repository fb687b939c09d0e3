// A server that invents what it tells about a wallet's first address: a real TCP server on
// 127.0.0.1 with a table of behaviours. The honest story: the address was paid 1 ZUT in P,
// spent it in S (revealing its key), and was paid 3 ZUT in F, its one coin. Each behaviour
// changes one thing about that story the way a hostile server would.
#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/amount.h"
#include "core/transaction.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"

namespace zut::test {

enum class Hostile {
  Honest,
  SpendUnanswered,   // the transaction that spent from the address is never given
  SpendSwapped,      // ... is answered with another transaction's bytes
  InventedAboveTip,  // a payment of the whole supply, "in" a block above the tip
  BeyondSupply,      // a payment whose outputs add up to far more than the supply
  HeightNotANumber,  // a history entry whose height is text
  HugeHistory,       // 100,000 transactions that cannot be fetched
};

struct HostileCase {
  Hostile behaviour;
  const char* name;
};

inline const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {Hostile::Honest, "Honest"},
      {Hostile::SpendUnanswered, "SpendUnanswered"},
      {Hostile::SpendSwapped, "SpendSwapped"},
      {Hostile::InventedAboveTip, "InventedAboveTip"},
      {Hostile::BeyondSupply, "BeyondSupply"},
      {Hostile::HeightNotANumber, "HeightNotANumber"},
      {Hostile::HugeHistory, "HugeHistory"},
  };
  return cases;
}

inline void PrintTo(Hostile h, std::ostream* os) {
  for (const auto& c : hostile_cases())
    if (c.behaviour == h) *os << c.name;
}

class HostileServer {
 public:
  static constexpr int64_t TIP = 60'000;
  static constexpr size_t HUGE_HISTORY = 100'000;
  static constexpr int64_t BEYOND_SUPPLY_OUTPUTS = 4393;

  // `address` and `scripthash`: the wallet's first address.
  HostileServer(Hostile behaviour, const std::string& address, const std::string& scripthash)
      : _behaviour(behaviour), _scripthash(scripthash) {
    const FundingTx p = funding_tx(address, COIN, 0, 1);
    Transaction s;
    s.add_input(TxInput(p.txid, 0, Bytes{0x51}));
    s.add_output(TxOutput(COIN - 10'000, Bytes{0x6a}));
    const FundingTx f = funding_tx(address, 3 * COIN, 0, 2);
    P = p.txid;
    S = s.txid();
    F = f.txid;
    _raw = {{P, p.hex}, {S, s.hex()}, {F, f.hex}};
    _history = Json::array({{{"tx_hash", P}, {"height", 58'000}},
                            {{"tx_hash", S}, {"height", 58'500}},
                            {{"tx_hash", F}, {"height", 59'000}}});

    if (behaviour == Hostile::InventedAboveTip) {
      const FundingTx x = funding_tx(address, MAX_MONEY, 0, 3);
      invented = x.txid;
      _raw[x.txid] = x.hex;
      _history.push_back({{"tx_hash", x.txid}, {"height", 1'000'000'000}});
    }
    if (behaviour == Hostile::BeyondSupply) {
      Transaction y;
      y.add_input(TxInput(std::string(63, '0') + "7", 0, Bytes{0x51}));
      const Bytes script = address_to_script(address);
      for (int64_t i = 0; i < BEYOND_SUPPLY_OUTPUTS; ++i) y.add_output(TxOutput(MAX_MONEY, script));
      invented = y.txid();
      _raw[invented] = y.hex();
      _history.push_back({{"tx_hash", invented}, {"height", 59'500}});
    }
    if (behaviour == Hostile::HeightNotANumber) _history[2]["height"] = "59000";
    if (behaviour == Hostile::HugeHistory) {
      for (size_t i = 0; i < HUGE_HISTORY; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%064zx", i + 0x1000);
        _history.push_back({{"tx_hash", std::string(id)}, {"height", 50'000 + static_cast<int64_t>(i % 1000)}});
      }
    }
    _server.set_handler([this](const std::string& method, const Json& params) { return answer(method, params); });
  }

  uint16_t port() const { return _server.port(); }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port()); }
  FakeElectrumServer& server() { return _server; }

  std::string P, S, F;   // the honest story's transactions
  std::string invented;  // the invented one, when the behaviour has one

 private:
  std::optional<FakeReply> answer(const std::string& method, const Json& params) {
    const bool mine = params.is_array() && !params.empty() && params[0] == _scripthash;
    if (method == "blockchain.headers.subscribe")
      return FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}});
    if (method == "blockchain.scripthash.get_balance")
      return FakeReply::ok({{"confirmed", mine ? 3 * COIN : 0}, {"unconfirmed", 0}});
    if (method == "blockchain.scripthash.listunspent")
      return FakeReply::ok(mine
                               ? Json::array({{{"tx_hash", F}, {"tx_pos", 0}, {"value", 3 * COIN}, {"height", 59'000}}})
                               : Json::array());
    if (method == "blockchain.scripthash.get_history") return FakeReply::ok(mine ? _history : Json::array());
    if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(nullptr);
    if (method == "blockchain.block.header") return FakeReply::ok(std::string(160, '0'));
    if (method == "blockchain.transaction.get") {
      const std::string txid = params.at(0);
      if (txid == S && _behaviour == Hostile::SpendUnanswered)
        return FakeReply::fail({{"code", 2}, {"message", "daemon error"}});
      if (txid == S && _behaviour == Hostile::SpendSwapped) return FakeReply::ok(_raw.at(P));
      auto it = _raw.find(txid);
      if (it == _raw.end()) return FakeReply::fail({{"code", 2}, {"message", "No such transaction"}});
      return FakeReply::ok(it->second);
    }
    return std::nullopt;
  }

  Hostile _behaviour;
  std::string _scripthash;
  std::map<std::string, std::string> _raw;
  Json _history;
  FakeElectrumServer _server;
};

}  // namespace zut::test
