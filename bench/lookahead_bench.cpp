// The look-ahead of a freshly restored wallet whose phrase has 200 used addresses beyond its
// counters, spread over both kinds and both chains, against the fake Electrum server with every
// reply held back 20 ms. The scan asks both kinds at each index and then reads each address found
// (four requests in a row), at most 12 requests in flight. The bound is ceil(requests / 12)
// round trips of 20 ms, requests being every request the look-ahead made. Reported: wall time
// against that bound, the number of requests, and the loop thread's CPU share of the wall time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <mutex>
#include <set>

#include "core/wallet.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

using namespace zut;
using namespace std::chrono_literals;

namespace {

constexpr auto DELAY = 20ms;
constexpr int64_t TIP = 100'000;
const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::string scripthash_at(const HDKey& root, bool segwit, uint32_t chain, uint32_t index) {
  const HDKey node = root.derive("m/" + std::string(segwit ? "84" : "44") + "'/" +
                                 std::to_string(ZUT_MAINNET.bip44_coin) + "'/0'/" + std::to_string(chain) + "/" +
                                 std::to_string(index));
  const std::string address = segwit ? pubkey_to_p2wpkh_address(node.pubkey) : pubkey_to_p2pkh_address(node.pubkey);
  return script_to_scripthash(address_to_script(address));
}

// 140 used receive addresses from index 10 and 60 used change addresses from index 3, at every
// other index, the kind alternating: the scan never runs dry while answers are on the way.
std::set<std::string> used_scripthashes() {
  const HDKey root = HDKey::from_seed(mnemonic_to_seed(PHRASE, ""));
  std::set<std::string> out;
  for (uint32_t n = 0; n < 140; ++n) out.insert(scripthash_at(root, n % 2 == 1, 0, 10 + 2 * n));
  for (uint32_t n = 0; n < 60; ++n) out.insert(scripthash_at(root, n % 2 == 0, 1, 3 + 2 * n));
  return out;
}

struct Rig {
  test::FakeElectrumServer server;
  asio::io_context io;
  NetworkManager manager;
  std::set<std::string> used = used_scripthashes();
  std::atomic<size_t> requests{0};

  Rig() {
    server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
      const std::string sh = params.is_array() && !params.empty() && params[0].is_string()
                                 ? params[0].get<std::string>()
                                 : "";
      const bool has = used.count(sh) > 0;  // read-only after construction
      if (method.rfind("blockchain.scripthash.", 0) == 0) ++requests;
      if (method == "blockchain.scripthash.get_balance")
        return test::FakeReply::ok({{"confirmed", has ? 100'000 : 0}, {"unconfirmed", 0}}).after(DELAY);
      if (method == "blockchain.scripthash.listunspent")
        return test::FakeReply::ok(
                   has ? Json::array({{{"tx_hash", sh}, {"tx_pos", 0}, {"value", 100'000}, {"height", 1000}}})
                       : Json::array())
            .after(DELAY);
      if (method == "blockchain.scripthash.get_history")
        return test::FakeReply::ok(has ? Json::array({{{"tx_hash", sh}, {"height", 1000}}}) : Json::array())
            .after(DELAY);
      if (method == "blockchain.scripthash.subscribe") return test::FakeReply::ok("status").after(DELAY);
      return std::nullopt;
    });
    std::vector<ServerEntry> list = {{"127.0.0.1", server.port(), false}};
    asio::co_spawn(io, test::run_manager(manager, std::move(list)), asio::detached);
    if (!test::run(io, test::eventually(
                           [&] { return manager.client && manager.client->connected() && manager.height == TIP; })))
      throw std::runtime_error("cannot connect to the fake server");
  }
};

void BM_LookAheadRestored200Used(benchmark::State& st) {
  Rig r;
  double wall_sum = 0, cpu_sum = 0, bound_sum = 0;
  size_t reqs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto wallet = ZUTWallet::from_mnemonic(PHRASE);
    st.ResumeTiming();
    r.requests = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_seconds();
    const ZUTWallet::LookAhead out = test::run(r.io, wallet->_look_ahead(r.manager), 120s);
    const double cpu = thread_cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(wall);
    reqs = r.requests;
    const double bound = static_cast<double>((reqs + 11) / 12 * DELAY.count()) / 1000.0;
    wall_sum += wall;
    cpu_sum += cpu;
    bound_sum += bound;
    if (out.found.size() != 200 || !out.failed.empty() || wallet->utxo_count() != 200)
      st.SkipWithError("the look-ahead did not find and read the 200 used addresses");
  }
  st.counters["requests"] = static_cast<double>(reqs);
  st.counters["bound_s"] = bound_sum / static_cast<double>(st.iterations());
  st.counters["wall_over_bound"] = wall_sum / bound_sum;
  st.counters["cpu_pct_of_wall"] = 100.0 * cpu_sum / wall_sum;
}
BENCHMARK(BM_LookAheadRestored200Used)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
