// Scanning ahead after a synchronisation pass: a wallet restored from its phrase finds the HD
// addresses beyond its counters that have history, against the fake Electrum server on
// 127.0.0.1 with a real NetworkManager (the test thread plays the loop thread).
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

using namespace zut;
using namespace zut::test;

namespace {

const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char* BALANCE = "blockchain.scripthash.get_balance";
const char* UNSPENT = "blockchain.scripthash.listunspent";
const char* HISTORY = "blockchain.scripthash.get_history";
const char* SUBSCRIBE = "blockchain.scripthash.subscribe";
const char* TX = "blockchain.transaction.get";

enum Kind { LEGACY, SEGWIT };
enum Chain { RECEIVE, CHANGE };

// The address of the phrase at one kind, chain and index, derived here independently of the
// wallet's generators.
struct Hd {
  Kind kind;
  std::string address, scripthash;
  Bytes script, pubkey;
};
Hd hd(Kind kind, Chain chain, uint32_t index) {
  static const HDKey root = HDKey::from_seed(mnemonic_to_seed(PHRASE, ""));
  static std::map<std::pair<Kind, Chain>, HDKey> chain_nodes;
  auto node_of = chain_nodes.find({kind, chain});
  if (node_of == chain_nodes.end()) {
    const std::string path = "m/" + std::string(kind == LEGACY ? "44" : "84") + "'/" +
                             std::to_string(ZUT_MAINNET.bip44_coin) + "'/0'/" + std::to_string(chain);
    node_of = chain_nodes.emplace(std::pair{kind, chain}, root.derive(path)).first;
  }
  const HDKey node = node_of->second.child(index);
  Hd out{kind, {}, {}, {}, node.pubkey};
  out.address = kind == LEGACY ? pubkey_to_p2pkh_address(node.pubkey) : pubkey_to_p2wpkh_address(node.pubkey);
  out.script = address_to_script(out.address);
  out.scripthash = script_to_scripthash(out.script);
  return out;
}

Bytes push(const Bytes& data) {
  Bytes out{static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A transaction that pays nobody of the wallet and spends from `h` showing `key` where its kind
// shows it: the legacy input script's last push, the witness's second item. The signature is
// never checked: only a key the server cannot know makes the address used.
FundingTx spending(const Hd& h, const Bytes& key, uint32_t salt = 0) {
  Transaction tx;
  const Bytes sig(71, 0x30);
  const std::string prev = funding_tx(Bytes{0x51}, 1, 0, salt).txid;
  tx.add_input(TxInput(prev, 0, h.kind == LEGACY ? concat(push(sig), push(key)) : Bytes{}));
  if (h.kind == SEGWIT) tx.witnesses[0] = {sig, key};
  tx.add_output(TxOutput(900, Bytes{0x6a}));
  return {tx.txid(), tx.hex()};
}

// What the server knows: each used scripthash has one coin (a confirmed output of its own real
// funding transaction, the only entry of its history); histories may be replaced outright, and
// history or transaction requests may fail. A transaction it does not know gets the bytes of
// another (a lie, not a failure). Written by the test, read by the server thread.
struct Server {
  std::mutex mu;
  std::map<std::string, FundingTx> coins;          // by scripthash
  std::map<std::string, Json> histories;           // by scripthash, served instead of the coin's
  std::map<std::string, Json> txs;                 // by txid: the reply to transaction.get [txid, false]
  std::map<std::string, FakeReply> history_fault;  // instead of the history reply
  std::map<std::string, FakeReply> tx_fault;       // by txid, instead of the transaction reply
  std::set<std::string> balance_fails;
  std::vector<std::pair<std::string, std::string>> requests;  // (method, scripthash or txid)
  const FundingTx decoy = funding_tx(Bytes{0x6a, 0x01, 0x07}, 5);
  // Last, so it stops answering before the data its thread reads goes away.
  FakeElectrumServer server;

  Server() {
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      const std::string sh = params.is_array() && !params.empty() && params[0].is_string()
                                 ? params[0].get<std::string>()
                                 : "";
      std::lock_guard lk(mu);
      requests.emplace_back(method, sh);
      const auto coin = coins.find(sh);
      const bool has = coin != coins.end();
      if (method == HISTORY) {
        if (auto f = history_fault.find(sh); f != history_fault.end()) return f->second;
        if (auto h = histories.find(sh); h != histories.end()) return FakeReply::ok(h->second);
        return FakeReply::ok(has ? Json::array({{{"tx_hash", coin->second.txid}, {"height", 50}}}) : Json::array());
      }
      if (method == TX && params.size() == 2 && params[1] == false) {
        if (auto f = tx_fault.find(sh); f != tx_fault.end()) return f->second;
        auto t = txs.find(sh);
        return FakeReply::ok(t != txs.end() ? t->second : Json(decoy.hex));
      }
      if (method == BALANCE) {
        if (balance_fails.count(sh)) return FakeReply::fail({{"code", 1}, {"message", "busy"}});
        return FakeReply::ok({{"confirmed", has ? 1000 : 0}, {"unconfirmed", 0}});
      }
      if (method == UNSPENT)
        return FakeReply::ok(
            has ? Json::array({{{"tx_hash", coin->second.txid}, {"tx_pos", 0}, {"value", 1000}, {"height", 50}}})
                : Json::array());
      if (method == SUBSCRIBE) return FakeReply::ok(nullptr);
      return std::nullopt;
    });
  }
  template <class F>
  void edit(F f) {
    std::lock_guard lk(mu);
    f();
  }
  std::vector<std::pair<std::string, std::string>> take_requests() {
    std::lock_guard lk(mu);
    return std::exchange(requests, {});
  }
  // Serves `entries` as the history of `h`, each (txid named, transaction reply).
  void serve_history(const Hd& h, const std::vector<std::pair<std::string, Json>>& entries) {
    std::lock_guard lk(mu);
    Json list = Json::array();
    for (const auto& [txid, reply] : entries) {
      list.push_back({{"tx_hash", txid}, {"height", 50}});
      txs[txid] = reply;
    }
    histories[h.scripthash] = std::move(list);
  }
};

struct Env {
  asio::io_context io;
  Server srv;
  NetworkManager m;
  std::unique_ptr<ZUTWallet> w = ZUTWallet::from_mnemonic(PHRASE);
  std::vector<std::string> notices, statuses;
  std::vector<std::vector<std::string>> found_calls;  // one per on_addresses_found
  bool started = false, loop_done = false;

  Env() {
    m.timers = fast_timers();
    w->synchroniser().sync_retry_pause = std::chrono::milliseconds(30);
    w->synchroniser().on_sync_status = [this](const SyncStatus& s) { statuses.push_back(sync_status_text(s)); };
    w->synchroniser().on_sync_notice = [this](const std::string& s) { notices.push_back(s); };
    w->synchroniser().on_addresses_found = [this](const std::vector<std::string>& a) { found_calls.push_back(a); };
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
  void connect() {
    srv.server.on("blockchain.headers.subscribe", FakeReply::ok({{"height", 100}, {"hex", std::string(160, '0')}}));
    started = true;
    std::vector<ServerEntry> list = {{"127.0.0.1", srv.server.port(), false}};
    asio::co_spawn(io, start_loop(m, std::move(list), loop_done), asio::detached);
    ASSERT_TRUE(run(io, eventually([&] { return m.client && m.client->connected() && !m.tip_hash.empty(); })));
  }
  // One pass; returns the requests it made.
  std::vector<std::pair<std::string, std::string>> sync() {
    srv.take_requests();
    run(io, w->sync(m));
    return srv.take_requests();
  }
  void use(const std::vector<Hd>& list) {
    srv.edit([&] {
      for (const Hd& h : list) {
        const FundingTx coin = funding_tx(h.script, 1000);
        srv.coins[h.scripthash] = coin;
        srv.txs[coin.txid] = coin.hex;
      }
    });
  }
  // History requests for scripthashes the book does not hold.
  size_t outside_requests(const std::vector<std::pair<std::string, std::string>>& reqs) const {
    std::set<std::string> book;
    for (const auto& a : w->addresses()) book.insert(a.scripthash);
    // Only histories: a ping of the connection's own may fall inside any pass.
    return std::count_if(reqs.begin(), reqs.end(),
                         [&](const auto& r) { return r.first == HISTORY && !book.count(r.second); });
  }
  bool asked(const std::vector<std::pair<std::string, std::string>>& reqs, const Hd& h) const {
    return std::find(reqs.begin(), reqs.end(), std::pair(std::string(HISTORY), h.scripthash)) != reqs.end();
  }
};

struct LookAhead : ::testing::Test, Env {
  void SetUp() override { connect(); }
};

std::string found_line(size_t n) { return "Found " + std::to_string(n) + " used address(es) while scanning ahead"; }

}  // namespace

TEST_F(LookAhead, FindsScatteredLegacyAndSegwitAddressesOnBothChains) {
  const Hd r0 = hd(LEGACY, RECEIVE, 0), r25 = hd(LEGACY, RECEIVE, 25), s12 = hd(SEGWIT, RECEIVE, 12),
           s31 = hd(SEGWIT, RECEIVE, 31), c7 = hd(LEGACY, CHANGE, 7);
  use({r0, r25, s12, s31, c7});

  auto reqs = sync();

  // Each in its own kind, chain and index; the other kind at those indices is not entered.
  struct Want {
    Hd h;
    const char* kind;
    bool change;
    uint32_t index;
  };
  for (const Want& want : {Want{r25, "p2pkh", false, 25}, Want{s12, "p2wpkh", false, 12},
                           Want{s31, "p2wpkh", false, 31}, Want{c7, "p2pkh", true, 7}}) {
    SCOPED_TRACE(want.h.address);
    auto info = w->get_address_info(want.h.address);
    ASSERT_TRUE(info);
    EXPECT_EQ(kind_name(info->addr_type), want.kind);
    EXPECT_EQ(info->is_change, want.change);
    EXPECT_EQ(info->index, want.index);
    // Read at once like any other address: its coin is there and it counts as used.
    EXPECT_TRUE(w->_is_synced(want.h.scripthash));
    EXPECT_EQ(w->_get_history_for_sh(want.h.scripthash).size(), 1u);
  }
  for (const Hd& other :
       {hd(SEGWIT, RECEIVE, 25), hd(LEGACY, RECEIVE, 12), hd(LEGACY, RECEIVE, 31), hd(SEGWIT, CHANGE, 7)})
    EXPECT_FALSE(w->is_mine(other.address));
  EXPECT_EQ(w->receive_index(), 32u);
  EXPECT_EQ(w->change_index(), 8u);
  // The empty addresses it looked at are not entered: 13 from the phrase plus the 4 found.
  EXPECT_EQ(w->address_count(), 17u);
  EXPECT_EQ(w->utxo_count(), 5u);
  EXPECT_EQ(w->balance_confirmed(), 5000);

  // The scan went 20 indices past the last used one of each chain, and no further.
  EXPECT_TRUE(asked(reqs, hd(LEGACY, RECEIVE, 51)));
  EXPECT_FALSE(asked(reqs, hd(LEGACY, RECEIVE, 52)));
  EXPECT_TRUE(asked(reqs, hd(SEGWIT, CHANGE, 27)));
  EXPECT_FALSE(asked(reqs, hd(SEGWIT, CHANGE, 28)));

  // One report, one console line, so one save; then "Synced".
  ASSERT_EQ(found_calls.size(), 1u);
  EXPECT_EQ(std::set<std::string>(found_calls[0].begin(), found_calls[0].end()),
            (std::set<std::string>{r25.address, s12.address, s31.address, c7.address}));
  EXPECT_EQ(std::count(notices.begin(), notices.end(), found_line(4)), 1);
  EXPECT_EQ(statuses.back(), "Synced");

  // The found addresses survive a save and load (the file keeps kind, chain and index).
  ASSERT_NE(w->_body_json().find("\"segwit_addrs\": [{\"index\": 12, \"is_change\": false}, {\"index\": 31"),
            std::string::npos);
}

TEST_F(LookAhead, ASteadyWalletAsksNothingBeyondItsBook) {
  use({hd(SEGWIT, RECEIVE, 14)});
  auto first = sync();
  // A fresh scan asks both kinds at the 20 indices from each counter, on the receive chain up to
  // 20 past index 14 (10..34); the SegWit address at 14 is in the book now.
  EXPECT_EQ(outside_requests(first), 25 * 2 - 1 + 20 * 2u);
  EXPECT_EQ(w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));

  const size_t book = w->address_count();
  for (int pass = 0; pass < 2; ++pass) {
    auto again = sync();
    EXPECT_EQ(outside_requests(again), 0u);
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& r) { return r.first == HISTORY; }),
              static_cast<long>(book));
  }
  EXPECT_EQ(w->address_count(), book);
  EXPECT_EQ(found_calls.size(), 1u);
}

TEST_F(LookAhead, AnAddressMadeAtTheCounterCostsOnlyTheIndexItUncovers) {
  sync();
  w->new_address(AddressKind::p2pkh);  // receive index 10: the known run from the counter is now 19
  EXPECT_EQ(w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{1, 0}));
  auto reqs = sync();
  EXPECT_EQ(outside_requests(reqs), 2u);
  EXPECT_TRUE(asked(reqs, hd(LEGACY, RECEIVE, 30)));
  EXPECT_TRUE(asked(reqs, hd(SEGWIT, RECEIVE, 30)));
}

TEST(LookAheadGap, TwentyUnusedStopsTheScanAndNineteenDoNot) {
  struct Case {
    uint32_t gap;
    bool found;
  };
  for (const Case c : {Case{19, true}, Case{20, false}}) {
    SCOPED_TRACE(c.gap);
    Env e;
    e.connect();
    const Hd first = hd(SEGWIT, RECEIVE, 12), beyond = hd(LEGACY, RECEIVE, 12 + c.gap + 1);
    e.use({first, beyond});
    e.sync();
    EXPECT_TRUE(e.w->is_mine(first.address));
    EXPECT_EQ(e.w->is_mine(beyond.address), c.found);
    EXPECT_EQ(e.w->receive_index(), c.found ? 12 + c.gap + 2 : 13u);
  }
}

TEST_F(LookAhead, BothKindsWithHistoryAtOneIndexAreBothEntered) {
  // Never made by this wallet (one kind per index), but another program may have: no coin hides.
  const Hd l = hd(LEGACY, RECEIVE, 11), s = hd(SEGWIT, RECEIVE, 11);
  use({l, s});
  sync();
  EXPECT_TRUE(w->is_mine(l.address));
  EXPECT_TRUE(w->is_mine(s.address));
  EXPECT_EQ(w->receive_index(), 12u);
  EXPECT_EQ(w->balance_confirmed(), 2000);
}

TEST(LookAheadFailure, AFailedRequestEntersNothingAndTheNextPassScansAgain) {
  // The failure comes after index 12 has answered "used": it still must not be entered alone.
  const Hd used = hd(SEGWIT, RECEIVE, 12), later = hd(LEGACY, CHANGE, 9), faulty = hd(LEGACY, RECEIVE, 28);
  enum Where { HISTORY_OF_28, TRANSACTION_OF_12 };
  struct Fault {
    const char* what;
    Where where;
    FakeReply reply;
    size_t connections_after;  // a hang-up needs the manager to connect again
  };
  const Fault faults[] = {
      {"error reply", HISTORY_OF_28, FakeReply::fail({{"code", 1}, {"message", "busy"}}), 1},
      {"not an array", HISTORY_OF_28, FakeReply::ok({{"tx_hash", std::string(64, 'a')}}), 1},
      {"entry without tx_hash", HISTORY_OF_28, FakeReply::ok(Json::array({{{"height", 5}}})), 1},
      {"hang-up", HISTORY_OF_28, FakeReply::hang_up(), 2},
      // A refusal is a failed request, not a lie: the address may well be used.
      {"transaction refused", TRANSACTION_OF_12, FakeReply::fail({{"code", 2}, {"message", "busy"}}), 1},
      {"hang-up on the transaction", TRANSACTION_OF_12, FakeReply::hang_up(), 2},
  };
  const std::string used_txid = funding_tx(used.script, 1000).txid;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    Env e;
    e.m.timers = timeout_timers();  // a request cut by a hang-up gives up on its own limit
    e.connect();
    e.use({used, later});
    e.srv.edit([&] {
      if (fault.where == HISTORY_OF_28)
        e.srv.history_fault.emplace(faulty.scripthash, fault.reply);
      else
        e.srv.tx_fault.emplace(used_txid, fault.reply);
    });
    const size_t book = e.w->address_count();
    e.sync();
    EXPECT_EQ(e.w->address_count(), book);
    EXPECT_FALSE(e.w->is_mine(used.address));
    EXPECT_EQ(e.w->receive_index(), 10u);
    EXPECT_EQ(e.w->change_index(), 3u);
    EXPECT_TRUE(e.found_calls.empty());
    EXPECT_EQ(std::count(e.notices.begin(), e.notices.end(), found_line(2)), 0);
    EXPECT_NE(e.w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));

    e.srv.edit([&] {
      e.srv.history_fault.clear();
      e.srv.tx_fault.clear();
    });
    ASSERT_TRUE(run(e.io, eventually([&] {
                      return e.srv.server.accepted() >= fault.connections_after && e.m.client &&
                             e.m.client->connected() && !e.m.tip_hash.empty();
                    })));
    e.sync();
    EXPECT_TRUE(e.w->is_mine(used.address));
    EXPECT_TRUE(e.w->is_mine(later.address));
    EXPECT_EQ(e.w->receive_index(), 13u);
    EXPECT_EQ(e.w->change_index(), 10u);
    EXPECT_EQ(e.found_calls.size(), 1u);
  }
}

TEST_F(LookAhead, AFoundAddressThatCannotBeReadIsInTheBookAndCountsAsFailed) {
  const Hd h = hd(SEGWIT, CHANGE, 5);
  use({h});
  srv.edit([&] { srv.balance_fails.insert(h.scripthash); });
  sync();
  EXPECT_TRUE(w->is_mine(h.address));
  EXPECT_FALSE(w->_is_synced(h.scripthash));
  // Known used all the same: the change lookup never hands it out.
  EXPECT_NE(w->get_change_address(AddressKind::p2wpkh), h.address);
  EXPECT_EQ(statuses.back(), "Synced with errors: 1 address(es) failed — retrying on next block");
  EXPECT_EQ(found_calls.size(), 1u);

  srv.edit([&] { srv.balance_fails.clear(); });
  sync();
  EXPECT_TRUE(w->_is_synced(h.scripthash));
  EXPECT_EQ(statuses.back(), "Synced");
  EXPECT_EQ(found_calls.size(), 1u);
}

TEST_F(LookAhead, TheRestoreNoticeComesOnceAndOnlyForAWalletMadeFromItsPhrase) {
  sync();
  sync();
  EXPECT_EQ(notices, std::vector<std::string>{std::string(ZUTWallet::PQ_RESTORE_NOTICE)});

  // A wallet opened from its file brings its post-quantum keys: no notice.
  const std::string dir = ::testing::TempDir() + "lookahead_notice";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/w.zutw";
  std::filesystem::remove(file);
  w->save(file, "password123");
  Env e;
  e.w = ZUTWallet::load(file, "password123");
  e.w->synchroniser().on_sync_notice = [&e](const std::string& s) { e.notices.push_back(s); };
  e.connect();
  e.sync();
  EXPECT_TRUE(e.notices.empty());
}

TEST(LookAheadProof, AnAddressIsUsedOnlyByATransactionThatChecksAndTouchesIt) {
  // (txid the history names, reply to its transaction.get) per entry, for the address at index 14.
  using Entries = std::vector<std::pair<std::string, Json>>;
  auto pays = [](const Hd& h, uint32_t salt = 0) {
    const FundingTx t = funding_tx(h.script, 1000, 1, salt);
    return std::pair<std::string, Json>{t.txid, t.hex};
  };
  auto spends = [](const Hd& h, const Bytes& key) {
    const FundingTx t = spending(h, key);
    return std::pair<std::string, Json>{t.txid, t.hex};
  };
  const Bytes other_key = hd(LEGACY, RECEIVE, 99).pubkey;
  struct Case {
    const char* what;
    Kind kind;
    std::function<Entries(const Hd&)> history;
    bool used;
  };
  const Case cases[] = {
      {"pays it", LEGACY, [&](const Hd& h) { return Entries{pays(h)}; }, true},
      {"pays it (SegWit)", SEGWIT, [&](const Hd& h) { return Entries{pays(h)}; }, true},
      {"spends from it: its key in the input script", LEGACY, [&](const Hd& h) { return Entries{spends(h, h.pubkey)}; },
       true},
      {"spends from it: its key in the witness", SEGWIT, [&](const Hd& h) { return Entries{spends(h, h.pubkey)}; },
       true},
      {"the third entry checks", SEGWIT,
       [&](const Hd& h) {
         Entries e{pays(h, 1), pays(h, 2), pays(h, 3)};
         e[0].second = pays(h, 10).second;  // another transaction's bytes
         e[1].second = "00";
         return e;
       },
       true},
      {"another transaction's bytes (that pay it too)", LEGACY,
       [&](const Hd& h) {
         return Entries{{pays(h, 1).first, pays(h, 2).second}};
       },
       false},
      {"truncated hex", SEGWIT,
       [&](const Hd& h) {
         auto e = pays(h);
         e.second = e.second.get<std::string>().substr(0, e.second.get<std::string>().size() - 2);
         return Entries{e};
       },
       false},
      {"a decoded object, not hex", LEGACY,
       [&](const Hd& h) {
         auto e = pays(h);
         e.second = Json{{"txid", e.first}, {"hex", e.second}};
         return Entries{e};
       },
       false},
      {"a real transaction paying another script", SEGWIT,
       [&](const Hd&) { return Entries{pays(hd(SEGWIT, RECEIVE, 99))}; }, false},
      {"spends with another key", LEGACY, [&](const Hd& h) { return Entries{spends(h, other_key)}; }, false},
      {"spends with another key (SegWit)", SEGWIT, [&](const Hd& h) { return Entries{spends(h, other_key)}; }, false},
      {"only the fourth entry checks", LEGACY,
       [&](const Hd& h) {
         Entries e{pays(h, 1), pays(h, 2), pays(h, 3), pays(h, 4)};
         for (uint32_t i = 0; i < 3; ++i) e[i].second = pays(h, 10 + i).second;
         return e;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env e;
    e.connect();
    const Hd h = hd(c.kind, RECEIVE, 14);
    e.srv.serve_history(h, c.history(h));
    auto reqs = e.sync();
    EXPECT_EQ(e.w->is_mine(h.address), c.used);
    EXPECT_EQ(e.w->receive_index(), c.used ? 15u : 10u);
    EXPECT_EQ(e.found_calls.size(), c.used ? 1u : 0u);
    // Either way the scan ran its course: 20 unused indices past the last used one.
    const uint32_t end = c.used ? 35 : 30;
    EXPECT_TRUE(e.asked(reqs, hd(LEGACY, RECEIVE, end - 1)));
    EXPECT_FALSE(e.asked(reqs, hd(SEGWIT, RECEIVE, end)));
    EXPECT_EQ(e.w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(e.statuses.back(), "Synced");
  }
}

TEST_F(LookAhead, AHistoryOf100000EntriesCostsNoMoreThanTheBoundOfFetches) {
  const Hd h = hd(SEGWIT, RECEIVE, 12);
  // Entries the server answers with another transaction's bytes; the fourth and the last would
  // check, too late.
  const FundingTx real = funding_tx(h.script, 1000);
  Json list = Json::array();
  std::vector<std::string> named;
  for (uint32_t i = 0; i < 100'000; ++i) {
    std::string txid = to_hex(Bytes{uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}) + std::string(58, 'c');
    if (i == 3 || i == 99'999) txid = real.txid;
    list.push_back({{"tx_hash", txid}, {"height", 50}});
    named.push_back(txid);
  }
  srv.edit([&] {
    srv.histories[h.scripthash] = std::move(list);
    srv.txs[real.txid] = real.hex;
  });
  auto reqs = sync();
  std::vector<std::string> fetched;
  for (const auto& [method, txid] : reqs)
    if (method == TX) fetched.push_back(txid);
  EXPECT_EQ(fetched, (std::vector<std::string>{named[0], named[1], named[2]}));
  EXPECT_FALSE(w->is_mine(h.address));
  EXPECT_EQ(w->receive_index(), 10u);
  EXPECT_EQ(w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

TEST_F(LookAhead, APassStopsAtTheBoundPerChainAndTheNextGoesOnFromThere) {
  const uint32_t bound = ZUTWallet::LOOK_AHEAD_MAX_PER_PASS, used_below = bound + 100, gap = ZUTWallet::GAP_LIMIT;
  // Every legacy index below `used_below` of both chains is paid; SegWit ones are unused.
  std::map<std::string, std::pair<int, uint32_t>> index_of;  // scripthash → (chain, index)
  std::vector<Hd> paid;
  for (Chain c : {RECEIVE, CHANGE})
    for (uint32_t i = 0; i < used_below + gap; ++i)
      for (Kind k : {LEGACY, SEGWIT}) {
        Hd h = hd(k, c, i);
        index_of[h.scripthash] = {c, i};
        if (k == LEGACY && i < used_below) paid.push_back(std::move(h));
      }
  use(paid);
  // The indices per chain whose history a pass asked for while they were not in the book.
  auto probed = [&](auto pass) {
    std::set<std::string> book;
    for (const auto& a : w->addresses()) book.insert(a.scripthash);
    auto reqs = pass();
    std::array<std::set<uint32_t>, 2> out;
    for (const auto& [method, sh] : reqs)
      if (method == HISTORY && !book.count(sh)) out[index_of.at(sh).first].insert(index_of.at(sh).second);
    return out;
  };
  auto range = [](uint32_t from, uint32_t to) {
    std::set<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.insert(i);
    return out;
  };
  const std::string cut =
      "Scanning ahead stopped after 1,000 address indices per chain; it goes on at the next synchronisation";

  auto first = probed([&] { return sync(); });
  EXPECT_EQ(first[RECEIVE], range(10, 10 + bound));
  EXPECT_EQ(first[CHANGE], range(3, 3 + bound));
  EXPECT_EQ(w->receive_index(), 10 + bound);
  EXPECT_EQ(w->change_index(), 3 + bound);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), cut), 1);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), found_line(2 * bound)), 1);
  EXPECT_EQ(statuses.back(), "Synced");
  EXPECT_EQ(w->utxo_count(), 13 + 2 * bound);

  // Nothing it knows is asked again; it ends at the gap this time.
  auto second = probed([&] { return sync(); });
  EXPECT_EQ(second[RECEIVE], range(10 + bound, used_below + gap));
  EXPECT_EQ(second[CHANGE], range(3 + bound, used_below + gap));
  EXPECT_EQ(w->receive_index(), used_below);
  EXPECT_EQ(w->change_index(), used_below);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), cut), 1);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), found_line(2 * used_below - 13 - 2 * bound)), 1);
  EXPECT_EQ(w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(found_calls.size(), 2u);
}

TEST(LookAheadConcurrency, NotificationsAndOtherSynchronisationsGoOnWhileItScans) {
  Env e;
  // The held reply must outlast what the test does meanwhile, however loaded the machine.
  e.m.timers.request = 60s;
  e.connect();
  // The look-ahead's histories; the first it asks about is held until the test lets it go.
  std::set<std::string> ahead;
  for (Kind k : {LEGACY, SEGWIT}) {
    for (uint32_t i = 10; i < 30; ++i) ahead.insert(hd(k, RECEIVE, i).scripthash);
    for (uint32_t i = 3; i < 23; ++i) ahead.insert(hd(k, CHANGE, i).scripthash);
  }
  const Hd held = hd(LEGACY, RECEIVE, 10), mine = hd(LEGACY, RECEIVE, 0);
  e.srv.edit([&] { e.srv.history_fault.emplace(held.scripthash, FakeReply::none()); });
  std::vector<std::string> events;
  e.w->synchroniser().on_sync_status = [&](const SyncStatus& s) { events.push_back(sync_status_text(s)); };
  e.w->synchroniser().on_new_tx = [&](const std::string& sh) {
    events.push_back(sh == mine.scripthash ? "update" : sh);
  };

  bool first_done = false, scanned = false, applied = false, running_after_update = false, running_after_second = false;
  std::exception_ptr first_error;
  std::vector<std::pair<std::string, std::string>> second;
  auto scenario = [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, e.w->sync(e.m), [&](std::exception_ptr x) {
      first_error = x;
      first_done = true;
    });
    // Every other history of the scan has been asked for: only the held one is out.
    scanned = co_await eventually([&] {
      std::set<std::string> asked;
      e.srv.edit([&] {
        for (const auto& [method, sh] : e.srv.requests)
          if (method == HISTORY && ahead.count(sh)) asked.insert(sh);
      });
      return asked.size() == ahead.size();
    });
    // A payment to one of the wallet's addresses.
    e.use({mine});
    e.srv.server.notify("blockchain.scripthash.subscribe", Json::array({mine.scripthash, "status"}));
    applied = co_await eventually([&] { return e.w->balance_confirmed() == 1000; });
    running_after_update = !first_done;
    // Another synchronisation runs through and leaves the scan to the one in flight.
    e.srv.take_requests();
    co_await e.w->sync(e.m);
    second = e.srv.take_requests();
    running_after_second = !first_done;

    std::optional<Json> id;
    for (const std::string& line : e.srv.server.lines()) {
      const Json req = Json::parse(line, nullptr, false);
      if (req.is_object() && req.value("method", "") == HISTORY && req["params"][0] == held.scripthash) id = req["id"];
    }
    if (id) e.srv.server.send_raw(Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", Json::array()}}.dump() + "\n");
    co_await eventually([&] { return first_done; });
  };
  run(e.io, scenario());

  EXPECT_TRUE(scanned);
  EXPECT_TRUE(applied);
  EXPECT_TRUE(running_after_update);
  EXPECT_TRUE(running_after_second);
  ASSERT_TRUE(first_done);
  EXPECT_FALSE(first_error);
  EXPECT_EQ(events, (std::vector<std::string>{"Syncing...", "update", "Syncing...", "Synced", "Synced"}));
  EXPECT_EQ(e.outside_requests(second), 0u);
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const auto& r) { return r.first == HISTORY; }), 13);
  // The held index came back unused: the first scan ran its course.
  EXPECT_EQ(e.w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(e.w->receive_index(), 10u);
}
