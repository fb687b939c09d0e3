// Wallet synchronisation against the fake Electrum server on 127.0.0.1, with a real
// NetworkManager on an io_context run by the test thread and scaled-down timers.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <mutex>
#include <thread>

#include "core/wallet.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

using namespace zut;
using namespace zut::test;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char* BALANCE = "blockchain.scripthash.get_balance";
const char* UNSPENT = "blockchain.scripthash.listunspent";
const char* HISTORY = "blockchain.scripthash.get_history";
const char* SUBSCRIBE = "blockchain.scripthash.subscribe";
const char* TX_GET = "blockchain.transaction.get";
const std::string ERRORS_1 = "Synced with errors: 1 address(es) failed — retrying on next block";

std::string txid(char c) { return std::string(64, c); }

Json coin(const std::string& tx, int vout, int64_t value, int64_t height) {
  return {{"tx_hash", tx}, {"tx_pos", vout}, {"value", value}, {"height", height}};
}

// What the server knows, per scripthash, and a hook a test may put in front of it. The
// server's thread reads it, the test thread writes it: all under `mu`.
struct Chain {
  std::mutex mu;
  std::map<std::string, Json> balance, unspent, history;
  std::map<std::string, FakeReply> tx;  // answers to the verbose transaction lookup
  std::chrono::milliseconds delay{0};   // on every scripthash reply
  // Consulted first; nullopt falls through to the data above.
  std::function<std::optional<FakeReply>(const std::string& method, const std::string& sh)> hook;
  std::vector<std::pair<std::string, std::string>> requests;  // (method, first param)
  std::vector<std::chrono::steady_clock::time_point> times;   // when each request came

  // Changes made once the server may be answering.
  template <class F>
  void edit(F f) {
    std::lock_guard lk(mu);
    f();
  }

  void serve(FakeElectrumServer& server) {
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      std::string arg = params.is_array() && !params.empty() && params[0].is_string() ? params[0].get<std::string>()
                                                                                      : "";
      std::lock_guard lk(mu);
      requests.emplace_back(method, arg);
      times.push_back(std::chrono::steady_clock::now());
      if (hook) {
        if (auto r = hook(method, arg)) return r;
      }
      auto get = [&](std::map<std::string, Json>& m, Json fallback) {
        auto it = m.find(arg);
        return FakeReply::ok(it == m.end() ? fallback : it->second).after(delay);
      };
      if (method == BALANCE) return get(balance, {{"confirmed", 0}, {"unconfirmed", 0}});
      if (method == UNSPENT) return get(unspent, Json::array());
      if (method == HISTORY) return get(history, Json::array());
      if (method == SUBSCRIBE) return FakeReply::ok(nullptr).after(delay);
      if (method == TX_GET) {
        auto it = tx.find(arg);
        return it != tx.end() ? it->second : FakeReply::fail({{"code", 2}, {"message", "no such transaction"}});
      }
      return std::nullopt;
    });
  }

  size_t count(const std::string& method, const std::string& arg) {
    std::lock_guard lk(mu);
    return std::count(requests.begin(), requests.end(), std::pair(method, arg));
  }
  std::vector<std::pair<std::string, std::string>> log() {
    std::lock_guard lk(mu);
    return requests;
  }
  // When the n-th (from 1) request of this method and param came.
  std::optional<std::chrono::steady_clock::time_point> time_of(const std::string& method, const std::string& arg,
                                                               size_t n) {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < requests.size(); ++i)
      if (requests[i] == std::pair(method, arg) && --n == 0) return times[i];
    return std::nullopt;
  }
};

struct Env {
  asio::io_context io;
  Chain chain;  // outlives the server, whose thread answers from it until it stops
  FakeElectrumServer server;
  NetworkManager m;
  std::unique_ptr<ZUTWallet> w = ZUTWallet::from_mnemonic(PHRASE);
  std::vector<std::string> shs = w->_scripthashes();
  std::vector<std::string> events;  // statuses, "balance" and "new_tx {sh}" in order
  bool started = false, loop_done = false;

  Env() {
    m.timers = fast_timers();
    w->synchroniser().sync_retry_pause = std::chrono::milliseconds(30);
    w->synchroniser().on_sync_status = [this](const SyncStatus& s) { events.push_back(sync_status_text(s)); };
    w->synchroniser().on_balance_updated = [this] { events.push_back("balance"); };
    w->synchroniser().on_new_tx = [this](const std::string& sh) { events.push_back("new_tx " + sh); };
    chain.serve(server);
  }

  ~Env() {
    if (!started) return;
    run(io, m.stop());
    run(io, eventually([&] { return loop_done; }));
  }

  static asio::awaitable<void> start_loop(NetworkManager& m, std::vector<ServerEntry> list, bool& done) {
    co_await m.start(std::move(list));
    done = true;
  }

  // Runs the manager and waits until it has a connection and its first tip.
  void connect(int64_t tip = 100) {
    server.on("blockchain.headers.subscribe", FakeReply::ok({{"height", tip}, {"hex", std::string(160, '0')}}));
    started = true;
    std::vector<ServerEntry> list = {{"127.0.0.1", server.port(), false}};
    asio::co_spawn(io, start_loop(m, std::move(list), loop_done), asio::detached);
    ASSERT_TRUE(run(io, eventually([&] { return m.client && m.client->connected() && !m.tip_hash.empty(); })));
    ASSERT_EQ(m.height, tip);
  }

  void sync() { run(io, w->sync(m)); }

  std::string last_status() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->starts_with("Sync")) return *it;
    return "";
  }
  size_t balance_reports() const { return std::count(events.begin(), events.end(), "balance"); }

  std::optional<UTXO> utxo(const std::string& tx, uint32_t vout) {
    for (const auto& u : w->utxos())
      if (u.txid == tx && u.vout == vout) return u;
    return std::nullopt;
  }
};

struct Sync : ::testing::Test, Env {};

}  // namespace

TEST_F(Sync, AtMostTwelveAddressesInFlightAndTheThirteenthStartsWhenOneFinishes) {
  w->_generate_addresses(12);
  shs = w->_scripthashes();
  ASSERT_EQ(shs.size(), 25u);
  // The first address answers at once; the balances of the other eleven of the first twelve
  // are held until the 13th has started, so one slot frees early whatever the machine's speed.
  const std::set<std::string> held(shs.begin() + 1, shs.begin() + 12);
  std::set<std::string> active;
  size_t most = 0, active_when_13th_started = 0;
  chain.hook = [&](const std::string& method, const std::string& sh) -> std::optional<FakeReply> {
    if (method == BALANCE) {
      active.insert(sh);
      most = std::max(most, active.size());
      if (sh == shs[12]) active_when_13th_started = active.size();
    }
    if (method == SUBSCRIBE) active.erase(sh);
    if (method == BALANCE && held.count(sh)) return FakeReply::none();
    return std::nullopt;
  };
  m.timers.request = std::chrono::seconds(60);  // the held replies wait for the 13th, not a clock
  connect();
  auto release = [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return chain.count(BALANCE, shs[12]) == 1; });
    for (const auto& line : server.lines()) {
      Json req = Json::parse(line, nullptr, false);
      if (!req.is_object() || req.value("method", "") != BALANCE || !held.count(req["params"][0].get<std::string>()))
        continue;
      server.send_raw(Json{{"id", req["id"]}, {"result", {{"confirmed", 0}, {"unconfirmed", 0}}}}.dump() + "\n");
    }
  };
  run(io, [&]() -> asio::awaitable<void> { co_await (w->sync(m) && release()); }());

  EXPECT_EQ(most, 12u);
  EXPECT_EQ(active_when_13th_started, 12u);  // 11 of the first twelve still reading, plus the 13th
  // Reads start in book order: the 13th only after the first finished.
  std::vector<std::string> starts;
  size_t first_done = 0, thirteenth = 0;
  auto log = chain.log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].first == BALANCE) starts.push_back(log[i].second);
    if (log[i] == std::pair<std::string, std::string>(SUBSCRIBE, shs[0])) first_done = i;
    if (log[i] == std::pair<std::string, std::string>(BALANCE, shs[12])) thirteenth = i;
  }
  ASSERT_EQ(starts.size(), 25u);
  EXPECT_EQ(std::set(starts.begin(), starts.begin() + 12), std::set(shs.begin(), shs.begin() + 12));
  EXPECT_EQ(starts[12], shs[12]);
  EXPECT_GT(thirteenth, first_done);
  EXPECT_EQ(w->_subscribed().size(), 25u);
  EXPECT_EQ(events, (std::vector<std::string>{"Syncing...", "balance", "Synced"}));
}

TEST_F(Sync, RetryPassAndStatuses) {
  struct Case {
    std::string name;
    size_t failing_addresses;
    int failures_each;  // get_balance fails this many times per failing address
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           {"one failure then a success", 1, 1, "Synced"},
           {"one address fails twice", 1, 2, ERRORS_1},
           {"two addresses fail twice", 2, 2, "Synced with errors: 2 address(es) failed — retrying on next block"},
       }) {
    SCOPED_TRACE(c.name);
    Env t;
    std::map<std::string, int> left;
    const std::vector<std::string> failing(t.shs.begin() + 3, t.shs.begin() + 3 + c.failing_addresses);
    for (const auto& sh : failing) left[sh] = c.failures_each;
    t.chain.hook = [&](const std::string& method, const std::string& sh) -> std::optional<FakeReply> {
      if (method == BALANCE && left.count(sh) && left[sh] > 0) {
        --left[sh];
        return FakeReply::fail({{"code", 1}, {"message", "busy"}}).after(std::chrono::milliseconds(40));
      }
      return std::nullopt;
    };
    t.connect();
    t.sync();
    EXPECT_EQ(t.events, (std::vector<std::string>{"Syncing...", "balance", c.status}));
    // Each failing address is read once more, after the pause that follows the first pass,
    // and the retries run one after another.
    auto first_pass_end = t.chain.time_of(SUBSCRIBE, t.shs[12], 1);
    ASSERT_TRUE(first_pass_end);
    std::optional<std::chrono::steady_clock::time_point> previous;
    for (const auto& sh : failing) {
      EXPECT_EQ(t.chain.count(BALANCE, sh), 2u);
      auto retry = t.chain.time_of(BALANCE, sh, 2);
      ASSERT_TRUE(retry);
      EXPECT_GE(*retry - *first_pass_end, std::chrono::milliseconds(25));
      if (previous) {
        EXPECT_GE(*retry - *previous, std::chrono::milliseconds(35));
      }
      previous = retry;
    }
  }
}

TEST_F(Sync, ServerDownReportsEveryAddressFailedAndStillCallsBack) {
  // The manager never connects: every request fails with "Not connected".
  sync();
  EXPECT_EQ(events, (std::vector<std::string>{"Syncing...", "balance",
                                              "Synced with errors: 13 address(es) failed — retrying on next block"}));
  EXPECT_TRUE(w->utxos().empty());
  EXPECT_TRUE(w->balances().empty());
  EXPECT_EQ(w->synchroniser().net_manager, &m);
}

// The synchroniser belongs to one loop thread at a time: once detached, a loop on another
// thread takes it over (builds with assertions check that no second thread runs it meanwhile).
TEST_F(Sync, ALoopOnAnotherThreadTakesOverAfterDetaching) {
  sync();
  w->_detach_loop();
  std::thread other([&] {
    asio::io_context other_io;
    NetworkManager other_manager;
    run(other_io, w->sync(other_manager));
    w->_detach_loop();
  });
  other.join();
  const std::vector<std::string> pass = {"Syncing...", "balance",
                                         "Synced with errors: 13 address(es) failed — retrying on next block"};
  EXPECT_EQ(events, (std::vector<std::string>{pass[0], pass[1], pass[2], pass[0], pass[1], pass[2]}));
}

TEST_F(Sync, CoinbaseLookupsAtTheMaturityEdge) {
  const Json coinbase_tx = {{"txid", txid('1')}, {"vin", Json::array({{{"coinbase", "03ab"}, {"sequence", 0}}})}};
  chain.tx[txid('a')] = FakeReply::ok(coinbase_tx);
  chain.tx[txid('b')] = FakeReply::ok(coinbase_tx);
  chain.unspent[shs[0]] = Json::array({coin(txid('a'), 0, 5000, 971), coin(txid('b'), 0, 6000, 972)});
  connect(1000);
  sync();
  EXPECT_EQ(chain.count(TX_GET, txid('a')), 0u);  // 30 confirmations: no lookup
  EXPECT_EQ(chain.count(TX_GET, txid('b')), 1u);  // 29 confirmations: looked up
  ASSERT_TRUE(utxo(txid('a'), 0) && utxo(txid('b'), 0));
  EXPECT_FALSE(utxo(txid('a'), 0)->is_coinbase);
  EXPECT_TRUE(utxo(txid('b'), 0)->is_coinbase);
  EXPECT_EQ(utxo(txid('b'), 0)->address, w->_address_of_scripthash(shs[0]));
  EXPECT_EQ(utxo(txid('b'), 0)->script, w->get_address_info(*w->_address_of_scripthash(shs[0]))->script);
  sync();
  EXPECT_EQ(chain.count(TX_GET, txid('b')), 1u);  // cached
}

TEST_F(Sync, CoinbaseLookupsAtTipZeroAndWhatIsCached) {
  struct Case {
    char tx;
    FakeReply reply;
    bool coinbase;
    bool cached;
  };
  const Json plain_tx = {{"txid", txid('2')}, {"vin", Json::array({{{"txid", txid('3')}, {"vout", 0}}})}};
  const Json coinbase_tx = {{"vin", Json::array({{{"coinbase", "00"}}})}};
  std::vector<Case> cases = {
      {'a', FakeReply::ok(coinbase_tx), true, true},
      {'b', FakeReply::ok(plain_tx), false, true},
      {'c', FakeReply::ok(nullptr), false, true},                              // empty result: no failure
      {'d', FakeReply::ok(Json::object()), false, true},                       // empty object
      {'e', FakeReply::none(), false, false},                                  // time-out
      {'f', FakeReply::fail({{"code", 2}, {"message", "no"}}), false, false},  // error reply
      {'1', FakeReply::ok("0100000001"), false, false},                        // hex text, not an object
      {'2', FakeReply::ok({{"vin", "x"}}), false, true},
  };
  Json list = Json::array();
  for (const auto& c : cases) {
    chain.tx[txid(c.tx)] = c.reply;
    list.push_back(coin(txid(c.tx), 0, 1000, 500));
  }
  // The same transaction paying twice (two outputs) is looked up once.
  list.push_back(coin(txid('a'), 1, 1000, 0));
  chain.unspent[shs[1]] = list;
  m.timers = timeout_timers();  // 'e' is given up on its request limit
  connect(0);
  ASSERT_EQ(m.height, 0);
  sync();
  EXPECT_EQ(last_status(), "Synced");  // failed lookups never fail the address
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.tx));
    EXPECT_EQ(chain.count(TX_GET, txid(c.tx)), 1u);
    ASSERT_TRUE(utxo(txid(c.tx), 0));
    EXPECT_EQ(utxo(txid(c.tx), 0)->is_coinbase, c.coinbase);
    EXPECT_EQ(w->_cached_coinbase(txid(c.tx)).has_value(), c.cached);
  }
  EXPECT_TRUE(utxo(txid('a'), 1)->is_coinbase);
  sync();
  for (const auto& c : cases) EXPECT_EQ(chain.count(TX_GET, txid(c.tx)), c.cached ? 1u : 2u) << c.tx;
}

TEST_F(Sync, DuplicatesAreHeldOnceAndUsedAddressesAsTheServerSaysIt) {
  // Callbacks unset: a synchronisation must not need them.
  w->synchroniser().on_sync_status = nullptr;
  w->synchroniser().on_balance_updated = nullptr;
  w->synchroniser().on_new_tx = nullptr;
  chain.unspent[shs[2]] = Json::array(
      {coin(txid('c'), 1, 700, 90), coin(txid('c'), 1, 700, 90), coin(txid('d'), 0, 5, 0)});
  chain.balance[shs[2]] = {{"confirmed", 700}, {"unconfirmed", 5}};
  chain.history[shs[2]] = Json::array(
      {{{"tx_hash", txid('c')}, {"height", 90}}, {{"tx_hash", txid('d')}, {"height", 0}, {"fee", 300}}});
  // Received once, spent since: balance back to zero, history still there.
  chain.history[shs[0]] = Json::array({{{"tx_hash", txid('e')}, {"height", 50}}});
  connect();
  sync();
  EXPECT_EQ(w->utxos().size(), 2u);
  EXPECT_EQ(w->balance_confirmed(), 700);
  EXPECT_EQ(w->balance_unconfirmed(), 5);
  EXPECT_EQ(w->_get_history_for_sh(shs[0]).size(), 1u);
  EXPECT_EQ(w->_get_history_for_sh(shs[1]).size(), 0u);
  EXPECT_EQ(w->_get_history_for_sh(shs[2])[1].fee, 300);
  // The first receive address has been used; the second never was.
  EXPECT_EQ(w->get_receive_address(), *w->_address_of_scripthash(shs[1]));
  EXPECT_TRUE(run(io, w->_sync_scripthash(m, shs[0])));
  EXPECT_FALSE(run(io, w->_sync_scripthash(m, shs[1])));
}

TEST_F(Sync, NotificationsForForeignScripthashesAndDuringASync) {
  connect();
  sync();
  events.clear();

  // A foreign scripthash changes nothing and asks the server nothing; a notification for one of
  // ours behind it serves as the fence.
  const std::string foreign = txid('f');
  chain.edit([&] {
    chain.balance[shs[4]] = {{"confirmed", 42}, {"unconfirmed", 0}};
    chain.unspent[shs[4]] = Json::array({coin(txid('4'), 0, 42, 60)});
  });
  server.notify(SUBSCRIBE, Json::array({foreign, "status"}));
  server.notify(SUBSCRIBE, Json::array({shs[4], "status"}));
  ASSERT_TRUE(run(io, eventually([&] { return events.size() >= 2; })));
  EXPECT_EQ(events, (std::vector<std::string>{"balance", "new_tx " + shs[4]}));
  EXPECT_EQ(chain.count(BALANCE, foreign) + chain.count(UNSPENT, foreign), 0u);
  EXPECT_EQ(w->balance_confirmed(), 42);
  EXPECT_EQ(w->balances().count(foreign), 0u);
  EXPECT_EQ(chain.count(HISTORY, shs[4]), 1u);  // a notification reads no history
  events.clear();

  // A notification that arrives during a synchronisation's pass is applied after that pass, not
  // in the middle of it; it does not wait for the rest (the look-ahead and the retry pass).
  bool notified = false;
  chain.edit([&] {
    chain.delay = std::chrono::milliseconds(40);
    chain.hook = [&](const std::string& method, const std::string& sh) -> std::optional<FakeReply> {
      if (method == BALANCE && sh == shs[0] && !notified) {
        notified = true;
        chain.balance[shs[5]] = {{"confirmed", 9}, {"unconfirmed", 0}};
        server.notify(SUBSCRIBE, Json::array({shs[5], "status"}));
      }
      return std::nullopt;
    };
  });
  size_t before = chain.log().size();
  run(io, [&]() -> asio::awaitable<void> {
    co_await w->sync(m);
    co_await eventually([&] { return events.size() >= 5; });
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"Syncing...", "balance", "new_tx " + shs[5], "balance", "Synced"}));
  auto log = chain.log();
  size_t last_sync_request = 0, update_request = 0;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].first == SUBSCRIBE) last_sync_request = i;
    if (log[i] == std::pair<std::string, std::string>(BALANCE, shs[5])) update_request = i;  // the last one
  }
  EXPECT_GT(update_request, last_sync_request);
  EXPECT_EQ(w->balance_confirmed(), 42 + 9);
}

TEST_F(Sync, BadServerInputFailsTheAddressAndKeepsWhatItHad) {
  const std::string sh = shs[6];
  const Json good_coin = coin(txid('9'), 3, 1500, 80);
  chain.balance[sh] = {{"confirmed", 1500}, {"unconfirmed", 0}};
  chain.unspent[sh] = Json::array({good_coin});
  chain.history[sh] = Json::array({{{"tx_hash", txid('9')}, {"height", 80}}});
  connect();
  sync();
  ASSERT_EQ(last_status(), "Synced");
  const auto utxos_before = w->utxos();
  ASSERT_EQ(utxos_before.size(), 1u);

  auto without = [&](const char* member) {
    Json c = good_coin;
    c.erase(member);
    return Json::array({c});
  };
  auto with = [&](const char* member, Json v) {
    Json c = good_coin;
    c[member] = std::move(v);
    return Json::array({c});
  };
  struct Case {
    std::string name;
    const char* method;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"no tx_hash", UNSPENT, without("tx_hash")},
      {"no tx_pos", UNSPENT, without("tx_pos")},
      {"no value", UNSPENT, without("value")},
      {"value as text", UNSPENT, with("value", "1500")},
      {"value as fraction", UNSPENT, with("value", 1.5)},
      {"negative value", UNSPENT, with("value", -1)},
      {"value beyond 21 million coins", UNSPENT, with("value", 2'100'000'000'000'001LL)},
      {"value beyond 64 bits", UNSPENT, with("value", 18'446'744'073'709'551'615ULL)},
      {"tx_pos negative", UNSPENT, with("tx_pos", -1)},
      {"tx_pos beyond 32 bits", UNSPENT, with("tx_pos", 4'294'967'296LL)},
      {"tx_pos as text", UNSPENT, with("tx_pos", "3")},
      {"tx_hash of 63 digits", UNSPENT, with("tx_hash", std::string(63, '9'))},
      {"tx_hash not hex", UNSPENT, with("tx_hash", std::string(64, 'z'))},
      {"tx_hash a number", UNSPENT, with("tx_hash", 9)},
      {"height as text", UNSPENT, with("height", "80")},
      {"entry not an object", UNSPENT, Json::array({"x"})},
      {"unspent an object", UNSPENT, good_coin},
      {"unspent null", UNSPENT, nullptr},
      {"balance an array", BALANCE, Json::array({1500, 0})},
      {"balance text", BALANCE, "1500"},
      {"balance null", BALANCE, nullptr},
      {"confirmed as text", BALANCE, {{"confirmed", "1500"}, {"unconfirmed", 0}}},
      {"unconfirmed a fraction", BALANCE, {{"confirmed", 1500}, {"unconfirmed", 0.5}}},
      {"history an object", HISTORY, {{"tx_hash", txid('9')}, {"height", 80}}},
      {"history text", HISTORY, "[]"},
      {"history entry without tx_hash", HISTORY, Json::array({{{"height", 80}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain.edit([&] {
      chain.hook = [&](const std::string& method, const std::string& s) -> std::optional<FakeReply> {
        if (method == c.method && s == sh) return FakeReply::ok(c.reply);
        // Changed data on the other requests of the address: none of it may be stored.
        if (method == BALANCE && s == sh) return FakeReply::ok({{"confirmed", 1}, {"unconfirmed", 1}});
        if (method == UNSPENT && s == sh) return FakeReply::ok(Json::array());
        if (method == HISTORY && s == sh) return FakeReply::ok(Json::array());
        return std::nullopt;
      };
    });
    events.clear();
    sync();
    EXPECT_EQ(events, (std::vector<std::string>{"Syncing...", "balance", ERRORS_1}));
    const auto utxos = w->utxos();
    ASSERT_EQ(utxos.size(), 1u);
    EXPECT_EQ(utxos[0].txid, txid('9'));
    EXPECT_EQ(utxos[0].value, 1500);
    EXPECT_EQ(w->balances()[sh].confirmed, 1500);
    EXPECT_EQ(w->balances()[sh].unconfirmed, 0);
    EXPECT_EQ(w->_get_history_for_sh(sh).size(), 1u);
  }

  // Bad input in a notification is silent and changes nothing either.
  chain.edit([&] {
    chain.hook = [&](const std::string& method, const std::string& s) -> std::optional<FakeReply> {
      if (method == UNSPENT && s == sh) return FakeReply::ok(with("value", -5));
      return std::nullopt;
    };
  });
  events.clear();
  size_t asked = chain.count(UNSPENT, sh);
  server.notify(SUBSCRIBE, Json::array({sh, "status"}));
  ASSERT_TRUE(run(io, eventually([&] { return chain.count(UNSPENT, sh) > asked; })));
  run(io, sleep_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(w->utxos().size(), 1u);
  EXPECT_EQ(w->balances()[sh].confirmed, 1500);
}

// A reply that repeats an outpoint (also in the other case of hex, or under a second address) is
// held once on both paths; a notification removes no duplicates afterwards, so it must not add any.
TEST_F(Sync, RepeatedOutpointsCountOnceThroughSyncAndNotification) {
  chain.unspent[shs[1]] = Json::array({coin(txid('a'), 0, 1000, 90), coin(txid('A'), 0, 1000, 90),
                                       coin(txid('a'), 0, 1000, 90), coin(txid('a'), 1, 7, 90)});
  chain.unspent[shs[3]] = Json::array({coin(txid('a'), 0, 1000, 90), coin(txid('b'), 2, 500, 90)});
  connect();
  sync();
  ASSERT_EQ(last_status(), "Synced");
  auto held_once = [&](const std::vector<std::pair<std::string, uint32_t>>& outpoints) {
    const auto utxos = w->utxos();
    EXPECT_EQ(utxos.size(), outpoints.size());
    for (const auto& [tx, vout] : outpoints)
      EXPECT_EQ(
          std::count_if(utxos.begin(), utxos.end(), [&](const UTXO& u) { return u.txid == tx && u.vout == vout; }), 1)
          << tx.substr(0, 1) << ":" << vout;
  };
  held_once({{txid('a'), 0}, {txid('a'), 1}, {txid('b'), 2}});
  EXPECT_EQ(w->balance_by_type(100).at(AddressKind::p2pkh), 1507);

  chain.edit([&] {
    chain.unspent[shs[5]] = Json::array({coin(txid('c'), 1, 2000, 95), coin(txid('C'), 1, 2000, 95),
                                         coin(txid('c'), 1, 2000, 95), coin(txid('b'), 2, 500, 90)});
  });
  events.clear();
  server.notify(SUBSCRIBE, Json::array({shs[5], "status"}));
  ASSERT_TRUE(run(io, eventually([&] { return events.size() >= 2; })));
  held_once({{txid('a'), 0}, {txid('a'), 1}, {txid('b'), 2}, {txid('c'), 1}});
  EXPECT_EQ(w->balance_by_type(100).at(AddressKind::p2pkh), 3507);
  // Selection sees each coin once: everything covers 3507 and nothing covers more.
  EXPECT_EQ(w->get_utxos_for_amount(3507, 0, 100).size(), 4u);
  EXPECT_TRUE(w->get_utxos_for_amount(3508, 0, 100).empty());

  // Re-reading the address that holds a shared outpoint keeps it once too.
  events.clear();
  server.notify(SUBSCRIBE, Json::array({shs[3], "status"}));
  ASSERT_TRUE(run(io, eventually([&] { return events.size() >= 2; })));
  held_once({{txid('a'), 0}, {txid('a'), 1}, {txid('b'), 2}, {txid('c'), 1}});
}
