// The local network's speed. (1) How fast it checks and accepts one-input SegWit payments,
// against the bare signature verifications those checks contain: transactions accepted per
// second (target at least 1,000) and accept time over bare verification time (target at most
// 1.5). (2) A full synchronisation of a wallet of 1,000 addresses with 10 transactions each
// against it, over the bound of the synchronisation benchmark (target at most 1.15). (3) The
// start: a chain of the default 60,000 base blocks made and checked (target at most 1 s). (4)
// Replies to blockchain.block.header with a cp_height proof at the tip of 60,000 blocks, per
// second, and what the first one takes (the tree over the block hashes is built then, once).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "core/crypto.h"
#include "core/network.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "devnet/chain.h"
#include "devnet/server.h"
#include "tests/support/loop.h"

using namespace zut;

namespace {

constexpr size_t BATCH = 2000;

struct Fixture {
  devnet::Chain chain{60'000};
  std::vector<Bytes> raws;                           // the payments to accept
  std::vector<std::array<Bytes, 3>> sig_digest_key;  // what each payment's check verifies

  Fixture() {
    const Bytes key = sha256(Bytes{'b', 'e', 'n', 'c', 'h'});
    const Bytes pub = privkey_to_pubkey(key);
    const Bytes script = concat(Bytes{0x00, 0x14}, hash160(pub));
    const int64_t each = COIN;
    // One coin for the key, split into BATCH coins in one mined transaction.
    auto [fund_txid, fund_vout] = chain.fund(script, static_cast<int64_t>(BATCH + 1) * each);
    Transaction split;
    split.add_input(TxInput(fund_txid, fund_vout));
    for (size_t i = 0; i < BATCH; ++i) split.add_output(TxOutput(each, script));
    split.sign_input_p2wpkh(0, key, pub, static_cast<int64_t>(BATCH + 1) * each);
    const std::string split_id = chain.accept(split.serialize());
    chain.mine(1);
    const Bytes code = concat(concat(Bytes{0x76, 0xa9, 0x14}, hash160(pub)), Bytes{0x88, 0xac});
    for (size_t i = 0; i < BATCH; ++i) {
      Transaction tx;
      tx.add_input(TxInput(split_id, static_cast<uint32_t>(i)));
      tx.add_output(TxOutput(each - 10'000, script));
      tx.sign_input_p2wpkh(0, key, pub, each);
      raws.push_back(tx.serialize());
      sig_digest_key.push_back({tx.witnesses[0][0], tx._sighash_bip143(0, code, each), pub});
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double bare_seconds(const Fixture& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& [sig, digest, key] : f.sig_digest_key) benchmark::DoNotOptimize(verify_signature(sig, digest, key));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DevnetAcceptSegwitPayments(benchmark::State& st) {
  Fixture& f = fixture();
  double accept_sum = 0, bare_sum = 0;
  for (auto _ : st) {
    devnet::Chain c = f.chain;  // a fresh mempool for every round, copied outside the clock
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& raw : f.raws) benchmark::DoNotOptimize(c.accept(raw));
    const double accept = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(accept);
    accept_sum += accept;
    // The same signatures verified bare, right after, so that both see the same machine load.
    bare_sum += bare_seconds(f);
    if (c.mempool_size() != BATCH) st.SkipWithError("not every payment was accepted");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * BATCH));
  st.counters["tx_per_s"] = static_cast<double>(st.iterations() * BATCH) / accept_sum;
  st.counters["accept_us_per_tx"] = accept_sum / static_cast<double>(st.iterations() * BATCH) * 1e6;
  st.counters["bare_verify_us_per_tx"] = bare_sum / static_cast<double>(st.iterations() * BATCH) * 1e6;
  st.counters["accept_over_bare"] = accept_sum / bare_sum;
}
BENCHMARK(BM_DevnetAcceptSegwitPayments)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// What zut-devnet does before it listens: the base chain from the shipped nonces, every header
// hashed and its double SHA-256 checked, the coinbase index sorted.
void BM_DevnetStartAt60000(benchmark::State& st) {
  for (auto _ : st) {
    devnet::Chain c(devnet::DEFAULT_HEIGHT);
    benchmark::DoNotOptimize(c.tip());
  }
  st.counters["target_s"] = 1.0;
}
BENCHMARK(BM_DevnetStartAt60000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- A wallet of 1,000 addresses, 10 transactions each, synchronised against the devnet ----

namespace {

constexpr size_t ADDRESSES = 1000;
constexpr int TXS_PER_ADDRESS = 10;
const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

struct SyncRig {
  std::unique_ptr<ZUTWallet> wallet = ZUTWallet::from_mnemonic(PHRASE, ZUT_DEVNET);
  devnet::Chain chain{60'000};
  asio::io_context server_io;
  std::unique_ptr<devnet::Server> server;
  std::thread server_thread;
  asio::io_context io;
  NetworkManager manager;

  SyncRig() {
    // The manager expects the local network's genesis, as the wallet does with --devnet.
    use_network(ZUT_DEVNET);
    wallet->_generate_addresses(static_cast<uint32_t>(ADDRESSES - wallet->address_count()));
    const Bytes key = sha256(Bytes{'s', 'y', 'n', 'c'});
    const Bytes pub = privkey_to_pubkey(key);
    const Bytes script = concat(Bytes{0x00, 0x14}, hash160(pub));
    const int64_t each = DUST_THRESHOLD;
    const int64_t total = static_cast<int64_t>(ADDRESSES) * each + 100'000;
    // Ten transactions, each paying every address once, buried deep enough that the wallet
    // makes no coinbase lookups.
    for (int t = 0; t < TXS_PER_ADDRESS; ++t) {
      auto [txid, vout] = chain.fund(script, total);
      Transaction tx;
      tx.add_input(TxInput(txid, vout));
      for (const auto& a : wallet->addresses()) tx.add_output(TxOutput(each, a.script));
      tx.sign_input_p2wpkh(0, key, pub, total);
      chain.accept(tx.serialize());
      chain.mine(1);
    }
    chain.mine(30);
    server = std::make_unique<devnet::Server>(server_io, chain, devnet::ServerOptions{0, 0, ""});
    server_thread = std::thread([this] { server_io.run(); });
    std::vector<ServerEntry> list = {{"127.0.0.1", server->port(), false}};
    asio::co_spawn(io, test::run_manager(manager, std::move(list)), asio::detached);
    if (!test::run(io, test::eventually(
                           [&] { return manager.client && manager.client->connected() && manager.height > 0; })))
      throw std::runtime_error("cannot connect to the devnet");
  }
  ~SyncRig() {
    server_io.stop();
    server_thread.join();
  }
};

// The synchronisation benchmark's bound: ceil(1000 / 12) x 4 requests x 20 ms.
void BM_DevnetFullSync1000AddressesOf10Transactions(benchmark::State& st) {
  SyncRig r;
  std::string status;
  r.wallet->synchroniser().on_sync_status = [&](const SyncStatus& s) { status = sync_status_text(s); };
  const double bound = static_cast<double>((ADDRESSES + 11) / 12 * 4 * 20) / 1000.0;
  double wall_sum = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    test::run(r.io, r.wallet->sync(r.manager), std::chrono::seconds(300));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(wall);
    wall_sum += wall;
    if (status != "Synced" || r.wallet->utxo_count() != ADDRESSES * TXS_PER_ADDRESS)
      st.SkipWithError(("sync went wrong: " + status).c_str());
  }
  st.counters["bound_s"] = bound;
  st.counters["wall_over_bound"] = wall_sum / static_cast<double>(st.iterations()) / bound;
}
BENCHMARK(BM_DevnetFullSync1000AddressesOf10Transactions)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Checkpoint proofs over 60,000 blocks ----

namespace {

void BM_DevnetCheckpointHeader(benchmark::State& st) {
  devnet::Chain chain{60'000};
  asio::io_context io;
  devnet::Server server(io, chain, devnet::ServerOptions{0, 0, ""});
  const int tip = chain.tip();
  auto ask = [&](int h) {
    return server.handle_request({{"id", 1}, {"method", "blockchain.block.header"}, {"params", {h, tip}}});
  };
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(ask(0));
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int h = 0;
  for (auto _ : st) {
    Json r = ask(h);
    if (!r.contains("result")) st.SkipWithError(r.dump().c_str());
    benchmark::DoNotOptimize(r);
    h = (h + 7919) % (tip + 1);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["replies_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["first_request_ms"] = first * 1e3;
}
BENCHMARK(BM_DevnetCheckpointHeader)->Unit(benchmark::kMicrosecond);

}  // namespace
