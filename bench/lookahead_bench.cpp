// The look-ahead of a freshly restored wallet against the fake Electrum server with every reply
// held back 20 ms, at most 12 requests in flight. Each used address has a real funding
// transaction, which the scan fetches and checks before it counts the address as used; found
// addresses are then read (four requests in a row).
//
// BM_LookAheadRestored200Used: 200 used addresses beyond the counters, spread over both kinds
// and both chains. The bound is ceil(requests / 12) round trips of 20 ms, requests being every
// request the look-ahead made. Reported: wall time against that bound, the number of requests,
// and the loop thread's CPU share of the wall time.
//
// BM_LookAheadEverythingUsed: a server that pays every address it is asked about. The first pass
// stops at the bound per chain; its time is compared with the scan of a wallet with exactly that
// many used indices per chain (both kinds at each, the same addresses) followed by the gap, which
// takes two passes (the bound stops the first one before the gap). Reported: both times, their
// ratio (target: at most 1.2), the requests of each, and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <map>

#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"
#include "tests/support/phrases.h"

using namespace zut;
using namespace std::chrono_literals;

namespace {

constexpr auto DELAY = 20ms;
constexpr int64_t TIP = 100'000;
using zut::test::PHRASE;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The output script of the phrase's address of one kind, chain and index.
class Scripts {
 public:
  Scripts() : _root(HDKey::from_seed(mnemonic_to_seed(PHRASE, ""))) {}
  Bytes at(bool segwit, uint32_t chain, uint32_t index) {
    auto it = _nodes.find({segwit, chain});
    if (it == _nodes.end()) {
      const std::string path = "m/" + std::string(segwit ? "84" : "44") + "'/" +
                               std::to_string(ZUT_MAINNET.bip44_coin) + "'/0'/" + std::to_string(chain);
      it = _nodes.emplace(std::pair{segwit, chain}, _root.derive(path)).first;
    }
    const Bytes key = it->second.child(index).pubkey;
    return address_to_script(segwit ? pubkey_to_p2wpkh_address(key) : pubkey_to_p2pkh_address(key));
  }

 private:
  HDKey _root;
  std::map<std::pair<bool, uint32_t>, HDKey> _nodes;
};

// Scripthash → the funding transaction of its one coin.
using Coins = std::map<std::string, test::FundingTx>;

void pay(Coins& coins, const Bytes& script) { coins[script_to_scripthash(script)] = test::funding_tx(script, 100'000); }

struct Rig {
  test::FakeElectrumServer server;
  asio::io_context io;
  NetworkManager manager;
  const Coins coins;                       // read-only once the server answers
  std::map<std::string, std::string> txs;  // txid → hex, likewise
  std::atomic<size_t> requests{0};

  explicit Rig(Coins c) : coins(std::move(c)) {
    for (const auto& [sh, tx] : coins) txs[tx.txid] = tx.hex;
    server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
      const std::string key = params.is_array() && !params.empty() && params[0].is_string()
                                  ? params[0].get<std::string>()
                                  : "";
      const auto coin = coins.find(key);
      const bool has = coin != coins.end();
      if (method.rfind("blockchain.scripthash.", 0) == 0 || method == "blockchain.transaction.get") ++requests;
      if (method == "blockchain.scripthash.get_balance")
        return test::FakeReply::ok({{"confirmed", has ? 100'000 : 0}, {"unconfirmed", 0}}).after(DELAY);
      if (method == "blockchain.scripthash.listunspent")
        return test::FakeReply::ok(
                   has ? Json::array(
                             {{{"tx_hash", coin->second.txid}, {"tx_pos", 0}, {"value", 100'000}, {"height", 1000}}})
                       : Json::array())
            .after(DELAY);
      if (method == "blockchain.scripthash.get_history")
        return test::FakeReply::ok(has ? Json::array({{{"tx_hash", coin->second.txid}, {"height", 1000}}})
                                       : Json::array())
            .after(DELAY);
      if (method == "blockchain.scripthash.subscribe") return test::FakeReply::ok("status").after(DELAY);
      if (method == "blockchain.transaction.get") {
        auto tx = txs.find(key);
        if (tx == txs.end()) return test::FakeReply::fail({{"code", 2}, {"message", "no such transaction"}});
        return test::FakeReply::ok(tx->second).after(DELAY);
      }
      return std::nullopt;
    });
    std::vector<ServerEntry> list = {{"127.0.0.1", server.port(), false}};
    asio::co_spawn(io, test::run_manager(manager, std::move(list)), asio::detached);
    if (!test::run(io, test::eventually(
                           [&] { return manager.client && manager.client->connected() && manager.height == TIP; })))
      throw std::runtime_error("cannot connect to the fake server");
  }
};

// 140 used receive addresses from index 10 and 60 used change addresses from index 3, at every
// other index, the kind alternating: the scan never runs dry while answers are on the way.
Coins restored_200() {
  Scripts s;
  Coins out;
  for (uint32_t n = 0; n < 140; ++n) pay(out, s.at(n % 2 == 1, 0, 10 + 2 * n));
  for (uint32_t n = 0; n < 60; ++n) pay(out, s.at(n % 2 == 0, 1, 3 + 2 * n));
  return out;
}

// Both kinds paid at `count` indices of each chain from the restored counters (10 and 3).
Coins used_from_counters(uint32_t count) {
  Scripts s;
  Coins out;
  for (bool segwit : {false, true})
    for (uint32_t i = 0; i < count; ++i) {
      pay(out, s.at(segwit, 0, 10 + i));
      pay(out, s.at(segwit, 1, 3 + i));
    }
  return out;
}

struct Timed {
  std::vector<std::string> found, failed;
  bool cut = false;  // the last pass stopped at the bound
  size_t passes = 0;
  double wall = 0, cpu = 0;
  size_t requests = 0;
  size_t utxos = 0;
};

// Look-aheads of a wallet fresh from the phrase: one pass, or (until_done) passes until one is
// not cut by the bound.
Timed restore(Rig& r, bool until_done = false) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  r.requests = 0;
  Timed t;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  do {
    ZUTWallet::LookAhead out = test::run(r.io, wallet->_look_ahead(r.manager), 600s);
    t.found.insert(t.found.end(), out.found.begin(), out.found.end());
    t.failed.insert(t.failed.end(), out.failed.begin(), out.failed.end());
    t.cut = out.cut;
    ++t.passes;
  } while (until_done && t.cut && t.passes < 10);
  t.cpu = thread_cpu_seconds() - c0;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.requests = r.requests;
  t.utxos = wallet->utxo_count();
  return t;
}

void BM_LookAheadRestored200Used(benchmark::State& st) {
  Rig r(restored_200());
  double wall_sum = 0, cpu_sum = 0, bound_sum = 0;
  size_t reqs = 0;
  for (auto _ : st) {
    const Timed t = restore(r);
    st.SetIterationTime(t.wall);
    reqs = t.requests;
    const double bound = static_cast<double>((reqs + 11) / 12 * DELAY.count()) / 1000.0;
    wall_sum += t.wall;
    cpu_sum += t.cpu;
    bound_sum += bound;
    if (t.found.size() != 200 || !t.failed.empty() || t.utxos != 200)
      st.SkipWithError("the look-ahead did not find and read the 200 used addresses");
  }
  st.counters["requests"] = static_cast<double>(reqs);
  st.counters["bound_s"] = bound_sum / static_cast<double>(st.iterations());
  st.counters["wall_over_bound"] = wall_sum / bound_sum;
  st.counters["cpu_pct_of_wall"] = 100.0 * cpu_sum / wall_sum;
}
BENCHMARK(BM_LookAheadRestored200Used)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LookAheadEverythingUsed(benchmark::State& st) {
  const uint32_t bound = ZUTWallet::LOOK_AHEAD_MAX_PER_PASS;
  const size_t found = 4 * size_t{bound};  // both kinds, both chains
  // Paid well past where one pass can reach: every address it asks about is used.
  Rig everything(used_from_counters(bound + 200));
  Rig reference(used_from_counters(bound));
  for (auto _ : st) {
    const Timed cut = restore(everything);
    st.SetIterationTime(cut.wall);
    // The bound stops its first pass too, before the gap; the second pass asks the gap.
    const Timed ref = restore(reference, true);
    if (!cut.cut || cut.found.size() != found || !cut.failed.empty() || cut.utxos != found)
      st.SkipWithError("the first pass did not stop at the bound with every address read");
    if (ref.cut || ref.found.size() != found || !ref.failed.empty() || ref.utxos != found)
      st.SkipWithError("the reference did not find and read every used address");
    st.counters["everything_used_s"] = cut.wall;
    st.counters["reference_s"] = ref.wall;
    st.counters["reference_passes"] = static_cast<double>(ref.passes);
    st.counters["ratio"] = cut.wall / ref.wall;
    st.counters["requests"] = static_cast<double>(cut.requests);
    st.counters["reference_requests"] = static_cast<double>(ref.requests);
    st.counters["cpu_pct_of_wall"] = 100.0 * cut.cpu / cut.wall;
  }
  st.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_LookAheadEverythingUsed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
