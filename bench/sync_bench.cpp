// A full synchronisation of 1,000 addresses against the fake Electrum server, every reply held
// back 20 ms. The outputs are deep enough that no coinbase lookup is made, so each address costs
// four sequential requests and twelve addresses are read at a time: the bound is
// ceil(1000 / 12) x 4 x 20 ms. Reported: wall time against that bound, and the loop thread's CPU
// time as a share of the wall time (the fake server's own thread is not counted).
#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/wallet.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

using namespace zut;
using namespace std::chrono_literals;

namespace {

constexpr size_t ADDRESSES = 1000;
constexpr auto DELAY = 20ms;
constexpr int64_t TIP = 100'000;
const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Rig {
  test::FakeElectrumServer server;
  asio::io_context io;
  NetworkManager manager;
  std::unique_ptr<ZUTWallet> wallet = ZUTWallet::from_mnemonic(PHRASE);

  Rig() {
    wallet->_generate_addresses(static_cast<uint32_t>(ADDRESSES - wallet->address_count()));
    server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
    server.set_handler([](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
      const std::string sh = params.is_array() && !params.empty() && params[0].is_string()
                                 ? params[0].get<std::string>()
                                 : "";
      if (method == "blockchain.scripthash.get_balance")
        return test::FakeReply::ok({{"confirmed", 100'000}, {"unconfirmed", 0}}).after(DELAY);
      if (method == "blockchain.scripthash.listunspent")
        return test::FakeReply::ok(
                   Json::array({{{"tx_hash", sh}, {"tx_pos", 0}, {"value", 100'000}, {"height", 1000}}}))
            .after(DELAY);
      if (method == "blockchain.scripthash.get_history")
        return test::FakeReply::ok(Json::array({{{"tx_hash", sh}, {"height", 1000}}})).after(DELAY);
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

void BM_FullSync1000Addresses(benchmark::State& st) {
  Rig r;
  std::string status;
  r.wallet->synchroniser().on_sync_status = [&](const SyncStatus& s) { status = sync_status_text(s); };
  const double bound = static_cast<double>((ADDRESSES + 11) / 12 * 4 * DELAY.count()) / 1000.0;
  double wall_sum = 0, cpu_sum = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_seconds();
    test::run(r.io, r.wallet->sync(r.manager), 120s);
    const double cpu = thread_cpu_seconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(wall);
    wall_sum += wall;
    cpu_sum += cpu;
    if (status != "Synced" || r.wallet->utxo_count() != ADDRESSES)
      st.SkipWithError(("sync went wrong: " + status).c_str());
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["bound_s"] = bound;
  st.counters["wall_over_bound"] = wall_sum / n / bound;
  st.counters["cpu_pct_of_wall"] = 100.0 * cpu_sum / wall_sum;
}
BENCHMARK(BM_FullSync1000Addresses)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
