// A server that lies: every request goes on to the local network (LocalNet), and the reply comes
// back rewritten by the lie in force. The wallet talks to it as to any Electrum server (a real
// TCP server on 127.0.0.1); the test sets the lie, switches it while the wallet runs, and reads
// back every transaction the wallet broadcast.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/amount.h"
#include "core/transaction/parse.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/local_net.h"

namespace zut::test {

enum class Lie {
  None,
  UnderReportValue,
  OverReportValue,
  OtherTransaction,
  TruncatedTransaction,
  TransactionError,
  TransactionNeverAnswers,
  MissingOutput,
};

class LyingProxy;

// One lie: the method whose replies it rewrites and how. `rewrite` gets the request's params and
// the devnet's result, and returns what the wallet receives instead.
struct LieRule {
  Lie lie;
  const char* name;  // a test name
  const char* method;
  FakeReply (*rewrite)(LyingProxy& proxy, const Json& params, Json result);
};

inline const LieRule& rule_of(Lie lie);
inline void PrintTo(Lie lie, std::ostream* os) { *os << rule_of(lie).name; }

class LyingProxy {
 public:
  explicit LyingProxy(LocalNet& net) : _net(net) {
    _server.set_handler([this](const std::string& method, const Json& params) { return answer(method, params); });
  }
  LyingProxy(const LyingProxy&) = delete;
  LyingProxy& operator=(const LyingProxy&) = delete;

  uint16_t port() const { return _server.port(); }
  FakeElectrumServer& server() { return _server; }

  void set_lie(Lie lie) { _lie = lie; }
  Lie lie() const { return _lie; }

  // The hex of every broadcast that reached the proxy, whatever the devnet made of it.
  std::vector<std::string> broadcasts() const {
    std::lock_guard lock(_mutex);
    return _broadcasts;
  }

  // ---- For the rewrites (server thread) ----

  // The devnet's raw hex of a transaction; absent when it has none.
  std::optional<std::string> raw_tx(const std::string& txid) {
    Json r = _net.request("blockchain.transaction.get", {txid, false});
    if (!r.contains("result") || !r["result"].is_string()) return std::nullopt;
    return r["result"].get<std::string>();
  }

  // A transaction on the chain other than `txid`, best one that pays a script `txid` pays (the
  // funding of another coin of the same address): only its id tells it apart. Else the
  // transaction its first input spends.
  std::string other_tx(const std::string& txid) {
    const auto own = raw_tx(txid);
    if (!own) return "";
    const Transaction tx = parse_transaction_hex(*own);
    std::set<Bytes> scripts;
    for (const auto& o : tx.outputs) scripts.insert(o.script);
    std::vector<std::string> seen;
    {
      std::lock_guard lock(_mutex);
      seen = _coin_txids;
    }
    std::string fallback;
    for (const auto& other : seen) {
      if (other == txid) continue;
      const auto raw = raw_tx(other);
      if (!raw) continue;
      for (const auto& o : parse_transaction_hex(*raw).outputs)
        if (scripts.count(o.script)) return *raw;
      if (fallback.empty()) fallback = *raw;
    }
    if (!fallback.empty()) return fallback;
    if (!tx.inputs.empty())
      if (auto parent = raw_tx(tx.inputs[0].txid)) return *parent;
    return "";
  }

  size_t output_count(const std::string& txid) {
    const auto raw = raw_tx(txid);
    return raw ? parse_transaction_hex(*raw).outputs.size() : 0;
  }

 private:
  // Runs on the server thread.
  std::optional<FakeReply> answer(const std::string& method, const Json& params);

  LocalNet& _net;
  std::atomic<Lie> _lie{Lie::None};
  mutable std::mutex _mutex;
  std::vector<std::string> _broadcasts;
  std::vector<std::string> _coin_txids;  // every coin's txid the devnet listed, first seen first
  FakeElectrumServer _server;            // last: its thread stops before the rest goes
};

namespace lies {

inline bool raw_wanted(const Json& params) {
  return params.size() < 2 || !params[1].is_boolean() || !params[1].get<bool>();
}

// Every listed value through `f`.
template <class F>
Json values_through(Json coins, F f) {
  for (auto& c : coins)
    if (c.contains("value") && c["value"].is_number_integer()) c["value"] = f(c["value"].get<int64_t>());
  return coins;
}

}  // namespace lies

// Transaction lies touch only the raw form: the wallet's spend checks read that one, while its
// coinbase lookups (verbose) go on as usual.
inline const std::array<LieRule, 8> LIES = {{
    {Lie::None, "None", "", [](LyingProxy&, const Json&, Json r) { return FakeReply::ok(std::move(r)); }},
    {Lie::UnderReportValue, "UnderReportValue", "blockchain.scripthash.listunspent",
     [](LyingProxy&, const Json&, Json r) {
       return FakeReply::ok(lies::values_through(std::move(r), [](int64_t v) { return v / 100; }));
     }},
    {Lie::OverReportValue, "OverReportValue", "blockchain.scripthash.listunspent",
     [](LyingProxy&, const Json&, Json r) {
       return FakeReply::ok(lies::values_through(std::move(r), [](int64_t v) { return 2 * v + COIN; }));
     }},
    {Lie::OtherTransaction, "OtherTransaction", "blockchain.transaction.get",
     [](LyingProxy& p, const Json& params, Json r) {
       if (!lies::raw_wanted(params)) return FakeReply::ok(std::move(r));
       return FakeReply::ok(p.other_tx(params.at(0).get<std::string>()));
     }},
    {Lie::TruncatedTransaction, "TruncatedTransaction", "blockchain.transaction.get",
     [](LyingProxy&, const Json& params, Json r) {
       if (!lies::raw_wanted(params) || !r.is_string()) return FakeReply::ok(std::move(r));
       const std::string hex = r.get<std::string>();
       return FakeReply::ok(hex.substr(0, hex.size() / 4 * 2));
     }},
    {Lie::TransactionError, "TransactionError", "blockchain.transaction.get",
     [](LyingProxy&, const Json& params, Json r) {
       if (!lies::raw_wanted(params)) return FakeReply::ok(std::move(r));
       return FakeReply::fail({{"code", 2}, {"message", "No such mempool or blockchain transaction"}});
     }},
    {Lie::TransactionNeverAnswers, "TransactionNeverAnswers", "blockchain.transaction.get",
     [](LyingProxy&, const Json& params, Json r) {
       if (!lies::raw_wanted(params)) return FakeReply::ok(std::move(r));
       return FakeReply::none();
     }},
    // A coin one output past the end of a listed coin's transaction, worth more than any listed.
    {Lie::MissingOutput, "MissingOutput", "blockchain.scripthash.listunspent",
     [](LyingProxy& p, const Json&, Json r) {
       if (!r.is_array() || r.empty()) return FakeReply::ok(std::move(r));
       Json extra = r[0];
       int64_t top = 0;
       for (const auto& c : r) top = std::max(top, c.value("value", int64_t{0}));
       extra["tx_pos"] = p.output_count(extra["tx_hash"].get<std::string>());
       extra["value"] = top + COIN / 2;
       r.push_back(std::move(extra));
       return FakeReply::ok(std::move(r));
     }},
}};

inline const LieRule& rule_of(Lie lie) {
  return *std::find_if(LIES.begin(), LIES.end(), [lie](const LieRule& r) { return r.lie == lie; });
}

inline std::optional<FakeReply> LyingProxy::answer(const std::string& method, const Json& params) {
  if (method == "blockchain.transaction.broadcast" && params.is_array() && !params.empty() && params[0].is_string()) {
    std::lock_guard lock(_mutex);
    _broadcasts.push_back(params[0].get<std::string>());
  }
  Json reply = _net.request(method, params);
  if (reply.contains("error")) return FakeReply::fail(reply["error"]);
  Json result = reply.value("result", Json());
  if (method == "blockchain.scripthash.listunspent" && result.is_array()) {
    std::lock_guard lock(_mutex);
    for (const auto& c : result) {
      const std::string txid = c.value("tx_hash", "");
      if (std::find(_coin_txids.begin(), _coin_txids.end(), txid) == _coin_txids.end()) _coin_txids.push_back(txid);
    }
  }
  const LieRule& rule = rule_of(_lie);
  if (method != rule.method) return FakeReply::ok(std::move(result));
  return rule.rewrite(*this, params, std::move(result));
}

}  // namespace zut::test
