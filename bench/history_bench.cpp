// The History tab on 10,000 transactions: computing the rows, filling the table, a refresh with
// nothing changed against a full one; the CSV export; the fetches of a first run against the
// fake Electrum server with every reply held back 20 ms, against the bound of twelve requests in
// flight: ceil(requests / 12) x 20 ms; and the memory held against a server that names new
// transactions at every synchronisation.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <malloc.h>

#include <chrono>
#include <mutex>

#include "core/transaction.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "gui/pages/history_tab.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"
#include "tests/support/phrases.h"

using namespace zut;
using namespace std::chrono_literals;

namespace {

constexpr int64_t TXS = 10'000;
constexpr int64_t TIP = 200'000;

Bytes script_of(uint32_t i) {
  Bytes s = {0x76, 0xa9, 0x14};
  for (int k = 0; k < 20; ++k) s.push_back(static_cast<uint8_t>(i >> (8 * (k % 4))));
  s.insert(s.end(), {0x88, 0xac});
  return s;
}

std::string txid_of(int64_t i) { return test::txid_of(static_cast<uint64_t>(i) + 1); }

// A chain of payments over 100 addresses: each spends the change of the one before, pays
// someone else and sends change back; every tenth is a receive from outside; the last 50 are
// pending.
WalletHistory& big_history() {
  static WalletHistory h;
  static bool made = false;
  if (made) return h;
  std::unordered_map<std::string, int64_t> heights;
  std::unordered_set<std::string> scripts;
  for (uint32_t a = 0; a < 100; ++a) {
    const Bytes s = script_of(a);
    scripts.insert(std::string(s.begin(), s.end()));
  }
  const Bytes other = script_of(999'999);
  for (int64_t i = 0; i < TXS; ++i) {
    HistoryTx tx;
    if (i % 10 == 0) {
      tx.inputs = {{std::string(64, 'e'), static_cast<uint32_t>(i)}};
    } else {
      tx.inputs = {{txid_of(i - 1), 1}};
    }
    tx.outputs = {{1'000'000, other}, {50 * COIN - i * 1000, script_of(static_cast<uint32_t>(i % 100))}};
    h._add_tx(txid_of(i), std::move(tx));
    heights[txid_of(i)] = i >= TXS - 50 ? 0 : 1000 + i / 5;
  }
  for (int64_t b = 1000; b < 1000 + TXS / 5; ++b) h._add_block_time(b, 1'700'000'000 + b * 60);
  h._set_entries(std::move(heights), std::move(scripts));
  made = true;
  return h;
}

HistoryTab& shown_tab() {
  static HistoryTab* tab = [] {
    auto* t = new HistoryTab;
    t->resize(1000, 600);
    t->show();
    QApplication::processEvents();
    return t;
  }();
  return *tab;
}

void BM_HistoryRows10k(benchmark::State& st) {
  WalletHistory& h = big_history();
  for (auto _ : st) benchmark::DoNotOptimize(h.rows(TIP));
}
BENCHMARK(BM_HistoryRows10k)->Unit(benchmark::kMillisecond);

// Handing the rows to the table and letting it lay out and paint what is visible.
void BM_HistoryTableFill10k(benchmark::State& st) {
  const auto rows = big_history().rows(TIP);
  HistoryTab& tab = shown_tab();
  for (auto _ : st) {
    tab.model->set_rows(rows);
    tab.view->viewport()->repaint();
  }
  if (tab.model->rowCount() != TXS) st.SkipWithError("rows missing");
}
BENCHMARK(BM_HistoryTableFill10k)->Unit(benchmark::kMillisecond);

// The tab's whole refresh: rows computed and the table filled and painted.
void BM_HistoryRefreshFull10k(benchmark::State& st) {
  WalletHistory& h = big_history();
  HistoryTab& tab = shown_tab();
  for (auto _ : st) {
    tab.invalidate();
    tab.refresh(h, TIP);
    tab.view->viewport()->repaint();
  }
}
BENCHMARK(BM_HistoryRefreshFull10k)->Unit(benchmark::kMillisecond);

void BM_HistoryRefreshUnchanged10k(benchmark::State& st) {
  WalletHistory& h = big_history();
  HistoryTab& tab = shown_tab();
  tab.refresh(h, TIP);
  for (auto _ : st) benchmark::DoNotOptimize(tab.refresh(h, TIP));
}
BENCHMARK(BM_HistoryRefreshUnchanged10k)->Unit(benchmark::kMicrosecond);

// The export: 10,000 rows as CSV text, every one with a label that needs quoting and the
// formula guard.
void BM_HistoryCsv10k(benchmark::State& st) {
  const auto rows = big_history().rows(TIP);
  const std::string label = "=paid \"Alice\", rent";
  for (auto _ : st) benchmark::DoNotOptimize(history_csv(rows, [&](const std::string&) { return label; }));
}
BENCHMARK(BM_HistoryCsv10k)->Unit(benchmark::kMillisecond);

// Labels on every transaction, one in ten of the longest kind: handed to the tab as the window
// does (a copy from the wallet), then the table filled and painted with its label column.
ZUTWallet& labelled_wallet() {
  static std::unique_ptr<ZUTWallet> w = [] {
    auto wallet = ZUTWallet::from_mnemonic(zut::test::PHRASE);
    std::vector<LabelRecord> records;
    for (int64_t i = 0; i < TXS; ++i)
      records.push_back(
          {LabelKind::tx, txid_of(i),
           i % 10 ? "payment " + std::to_string(i) + " — rent, from Alice" : std::string(MAX_LABEL_CHARS, 'x')});
    wallet->merge_labels(records, false);
    return wallet;
  }();
  return *w;
}

void BM_HistoryLabelsTaken10k(benchmark::State& st) {
  ZUTWallet& w = labelled_wallet();
  HistoryTab& tab = shown_tab();
  for (auto _ : st) tab.set_labels(w.labels_generation(), w.labels_of(LabelKind::tx));
}
BENCHMARK(BM_HistoryLabelsTaken10k)->Unit(benchmark::kMillisecond);

void BM_HistoryTableFillLabelled10k(benchmark::State& st) {
  const auto rows = big_history().rows(TIP);
  ZUTWallet& w = labelled_wallet();
  HistoryTab& tab = shown_tab();
  tab.set_labels(w.labels_generation(), w.labels_of(LabelKind::tx));
  for (auto _ : st) {
    tab.model->set_rows(rows);
    tab.view->viewport()->repaint();
  }
  if (tab.model->label_of(txid_of(TXS - 1)).isEmpty()) st.SkipWithError("labels missing");
}
BENCHMARK(BM_HistoryTableFillLabelled10k)->Unit(benchmark::kMillisecond);

// ---- First-run fetches --------------------------------------------------------------------

constexpr int64_t FETCH_TXS = 1000;
constexpr int64_t FETCH_HEIGHTS = 100;
constexpr auto DELAY = 20ms;

void BM_HistoryFirstRunFetches(benchmark::State& st) {
  test::FakeElectrumServer server;
  asio::io_context io;
  NetworkManager manager;
  auto wallet = ZUTWallet::from_mnemonic(zut::test::PHRASE);
  const AddressInfo info = wallet->addresses().at(0);
  std::map<std::string, std::string> raw;
  std::vector<HistoryEntry> entries;
  for (int64_t i = 0; i < FETCH_TXS; ++i) {
    Transaction tx;
    tx.add_input(TxInput(std::string(64, 'e'), static_cast<uint32_t>(i)));
    tx.add_output(TxOutput(100'000 + i, info.script));
    raw[tx.txid()] = tx.hex();
    entries.push_back({tx.txid(), 1000 + i % FETCH_HEIGHTS, std::nullopt});
  }
  wallet->_replace_address_state(info.scripthash, Balance{}, {}, entries, true);
  server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
  server.set_handler([&raw](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
    if (method == "blockchain.transaction.get")
      return test::FakeReply::ok(raw.at(params.at(0).get<std::string>())).after(DELAY);
    if (method == "blockchain.block.header") return test::FakeReply::ok(std::string(160, '1')).after(DELAY);
    return std::nullopt;
  });
  asio::co_spawn(io, test::run_manager(manager, {{"127.0.0.1", server.port(), false}}), asio::detached);
  if (!test::run(io, test::eventually(
                         [&] { return manager.client && manager.client->connected() && manager.height == TIP; })))
    st.SkipWithError("cannot connect to the fake server");
  const int64_t requests = FETCH_TXS + FETCH_HEIGHTS;
  const double bound = static_cast<double>((requests + 11) / 12 * DELAY.count()) / 1000.0;
  double wall_sum = 0;
  for (auto _ : st) {
    WalletHistory h;  // a first run each time
    const auto t0 = std::chrono::steady_clock::now();
    test::run(io, h.update(*wallet, manager), 120s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(wall);
    wall_sum += wall;
    if (h.failed_count() != 0) st.SkipWithError("fetches failed");
  }
  st.counters["bound_s"] = bound;
  st.counters["wall_over_bound"] = wall_sum / static_cast<double>(st.iterations()) / bound;
  test::run(io, manager.stop());
  wallet->_detach_loop();
}
BENCHMARK(BM_HistoryFirstRunFetches)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Memory against a server that rotates its transactions ----------------------------------

constexpr int64_t ROTATE_TXS = 2000;
constexpr int ROUNDS = 10;

size_t heap_in_use(test::FakeElectrumServer& server) {
  server.forget_requests();  // the server runs in this process: its log is not the wallet's
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Every synchronisation the server names 2,000 new transactions (real ones, paying the wallet's
// first address) and forgets the earlier ones. Reported: the heap the wallet holds after one
// round and after ten, over what it held before the first (the target: at most 2x).
void BM_HistoryRotatingServerMemory(benchmark::State& st) {
  test::FakeElectrumServer server;
  asio::io_context io;
  NetworkManager manager;
  auto wallet = ZUTWallet::from_mnemonic(zut::test::PHRASE);
  const AddressInfo info = wallet->addresses().at(0);

  std::mutex mu;
  std::map<std::string, std::string> raw;  // this round's transactions only
  Json history = Json::array();
  auto rotate = [&](int round) {
    std::lock_guard lock(mu);
    raw.clear();
    history = Json::array();
    for (int64_t i = 0; i < ROTATE_TXS; ++i) {
      Transaction tx;
      tx.add_input(TxInput(std::string(64, 'e'), static_cast<uint32_t>(round * ROTATE_TXS + i)));
      tx.add_output(TxOutput(100'000 + i, info.script));
      raw[tx.txid()] = tx.hex();
      history.push_back({{"tx_hash", tx.txid()}, {"height", 1000 + i % 100}});
    }
  };
  server.on("blockchain.headers.subscribe", test::FakeReply::ok({{"height", TIP}, {"hex", std::string(160, '0')}}));
  server.set_handler([&](const std::string& method, const Json& params) -> std::optional<test::FakeReply> {
    std::lock_guard lock(mu);
    const bool first = params.is_array() && !params.empty() && params[0] == info.scripthash;
    if (method == "blockchain.scripthash.get_history") return test::FakeReply::ok(first ? history : Json::array());
    if (method == "blockchain.scripthash.get_balance") return test::FakeReply::ok(Json::object());
    if (method == "blockchain.scripthash.listunspent") return test::FakeReply::ok(Json::array());
    if (method == "blockchain.scripthash.subscribe") return test::FakeReply::ok(nullptr);
    if (method == "blockchain.transaction.get") {
      auto it = raw.find(params.at(0).get<std::string>());
      if (it == raw.end()) return test::FakeReply::fail({{"code", 2}, {"message", "gone"}});
      return test::FakeReply::ok(it->second);
    }
    if (method == "blockchain.block.header") return test::FakeReply::ok(std::string(160, '1'));
    return std::nullopt;
  });
  asio::co_spawn(io, test::run_manager(manager, {{"127.0.0.1", server.port(), false}}), asio::detached);
  if (!test::run(io, test::eventually(
                         [&] { return manager.client && manager.client->connected() && manager.height == TIP; })))
    st.SkipWithError("cannot connect to the fake server");

  double one = 0, ten = 0;
  for (auto _ : st) {
    WalletHistory h;
    rotate(0);
    const size_t server_round = heap_in_use(server);
    size_t after_one = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      if (round > 0) rotate(round);
      test::run(io, wallet->sync(manager), 120s);
      test::run(io, h.update(*wallet, manager), 120s);
      if (h.failed_count() != 0) st.SkipWithError("fetches failed");
      if (round == 0) after_one = heap_in_use(server);
    }
    const size_t after_ten = heap_in_use(server);
    one = static_cast<double>(after_one - server_round);
    ten = static_cast<double>(after_ten > server_round ? after_ten - server_round : 0);
  }
  st.counters["one_sync_KiB"] = one / 1024;
  st.counters["ten_syncs_KiB"] = ten / 1024;
  st.counters["ten_over_one"] = one > 0 ? ten / one : 0;
  test::run(io, manager.stop());
  wallet->_detach_loop();
}
BENCHMARK(BM_HistoryRotatingServerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
