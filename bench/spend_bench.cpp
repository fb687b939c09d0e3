// A payment that needs all of 1,000 legacy coins, each from its own funding transaction, against
// the fake Electrum server, every transaction fetch held back 20 ms (other replies at once).
// Checked: the spend path, which fetches and checks every coin's transaction (twelve at a time)
// before it builds. Unchecked: the same payment built from the listed values, then broadcast.
// The checks may cost at most 1.2 x ceil(1000 / 12) x 20 ms beyond the unchecked payment.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cmath>

#include "core/spend.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"
#include "tests/support/phrases.h"

using namespace zut;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t COINS = 1000;
constexpr auto DELAY = 20ms;
constexpr int64_t TIP = 100'000;
using zut::test::PHRASE;
const std::string BOB = "RKVgNXuX9KtoLhHEJi2q9mW7N8Bt4e1zpC";

// What the checks may add to the unchecked payment, in seconds.
constexpr double target_s() {
  return 1.2 * static_cast<double>((COINS + SpendPath::MAX_IN_FLIGHT - 1) / SpendPath::MAX_IN_FLIGHT) *
         static_cast<double>(DELAY.count()) / 1000.0;
}

struct Rig {
  test::FakeElectrumServer server;
  asio::io_context io;
  NetworkManager manager;
  std::unique_ptr<ZUTWallet> wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::map<std::string, std::string> raw;  // txid → funding transaction
  int64_t amount = 0;

  Rig() {
    const AddressInfo info = *wallet->get_address_info(wallet->get_receive_address());
    std::vector<UTXO> coins;
    int64_t total = 0;
    for (uint32_t i = 0; i < COINS; ++i) {
      const int64_t value = COIN + i;
      const test::FundingTx f = test::funding_tx(info.address, value, 0, i);
      raw[f.txid] = f.hex;
      coins.push_back(test::coin(f.txid, value, TIP - 200));
      total += value;
    }
    wallet->_replace_address_state(info.scripthash, Balance{total, 0}, coins, std::nullopt);
    // Short of the total by the fee of every coin and a change worth keeping: the 999 largest
    // coins fall short by almost a whole coin.
    amount = total - TxBuilder::estimate_fee(COINS, 2) - DUST_THRESHOLD;

    server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
      if (method == "blockchain.transaction.get") {
        auto it = raw.find(params.at(0).get<std::string>());
        if (it == raw.end()) return test::FakeReply::fail({{"code", 2}, {"message", "No such transaction"}});
        return test::FakeReply::ok(it->second).after(DELAY);
      }
      if (method == "blockchain.transaction.broadcast")
        return test::FakeReply::ok(parse_transaction_hex(params.at(0).get<std::string>()).txid());
      return std::nullopt;
    });
    asio::co_spawn(io, test::run_manager(manager, {{"127.0.0.1", server.port(), false}}), asio::detached);
    if (!test::run(io, test::eventually(
                           [&] { return manager.client && manager.client->connected() && manager.height == TIP; })))
      throw std::runtime_error("cannot connect to the fake server");
    if (TxBuilder::select_from_wallet(*wallet, amount, std::nullopt, TIP, std::nullopt).size() != COINS)
      throw std::runtime_error("the payment does not take every coin");
  }
  ~Rig() {
    test::run(io, manager.stop());
    wallet->_detach_loop();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double unchecked_mean_s = 0;  // set by the unchecked benchmark, read by the checked one

void BM_PayUnchecked1000Coins(benchmark::State& st) {
  Rig& r = rig();
  double sum = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const Transaction tx = TxBuilder(r.wallet->network).build_from_wallet(*r.wallet, BOB, r.amount, std::nullopt, TIP);
    auto accepted = test::run(r.io, r.manager.broadcast(tx.hex()), 120s);
    const double wall = seconds_since(t0);
    st.SetIterationTime(wall);
    sum += wall;
    if (tx.inputs.size() != COINS || !accepted || *accepted != tx.txid()) st.SkipWithError("the payment went wrong");
  }
  unchecked_mean_s = sum / static_cast<double>(st.iterations());
}
BENCHMARK(BM_PayUnchecked1000Coins)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PayChecked1000Coins(benchmark::State& st) {
  Rig& r = rig();
  SpendPath spend(*r.wallet, r.manager, []() -> asio::awaitable<void> { co_return; });
  double sum = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const PaymentRequest request{BOB, r.amount, std::nullopt, std::nullopt};  // outlives the payment
    const SentPayment sent = test::run(r.io, spend.pay(request), 120s);
    const double wall = seconds_since(t0);
    st.SetIterationTime(wall);
    sum += wall;
    if (sent.inputs != COINS) st.SkipWithError("the payment went wrong");
  }
  const double mean = sum / static_cast<double>(st.iterations());
  st.counters["target_extra_ms"] = target_s() * 1000;
  // Only when the unchecked payment ran in the same run.
  if (unchecked_mean_s > 0) {
    st.counters["extra_ms"] = (mean - unchecked_mean_s) * 1000;
    st.counters["extra_over_target"] = (mean - unchecked_mean_s) / target_s();
  }
}
BENCHMARK(BM_PayChecked1000Coins)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
