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

enum Kind { LEGACY, SEGWIT };
enum Chain { RECEIVE, CHANGE };

// The address of the phrase at one kind, chain and index, derived here independently of the
// wallet's generators.
struct Hd {
  std::string address, scripthash;
};
Hd hd(Kind kind, Chain chain, uint32_t index) {
  static const HDKey root = HDKey::from_seed(mnemonic_to_seed(PHRASE, ""));
  const std::string path = "m/" + std::string(kind == LEGACY ? "44" : "84") + "'/" +
                           std::to_string(ZUT_MAINNET.bip44_coin) + "'/0'/" + std::to_string(chain) + "/" +
                           std::to_string(index);
  const HDKey node = root.derive(path);
  Hd out;
  out.address = kind == LEGACY ? pubkey_to_p2pkh_address(node.pubkey) : pubkey_to_p2wpkh_address(node.pubkey);
  out.scripthash = script_to_scripthash(address_to_script(out.address));
  return out;
}

std::string txid_for(const std::string& sh) { return sh; }  // any 64 hex digits do

// What the server knows: which scripthashes have a coin (one confirmed output each, with its
// history), and which history requests fail. Written by the test, read by the server thread.
struct Server {
  std::mutex mu;
  std::set<std::string> used;
  std::map<std::string, FakeReply> history_fault;  // instead of the history reply
  std::set<std::string> balance_fails;
  std::vector<std::pair<std::string, std::string>> requests;  // (method, scripthash)
  // Last, so it stops answering before the data its thread reads goes away.
  FakeElectrumServer server;

  Server() {
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      const std::string sh = params.is_array() && !params.empty() && params[0].is_string()
                                 ? params[0].get<std::string>()
                                 : "";
      std::lock_guard lk(mu);
      requests.emplace_back(method, sh);
      const bool has = used.count(sh) > 0;
      if (method == HISTORY) {
        if (auto f = history_fault.find(sh); f != history_fault.end()) return f->second;
        return FakeReply::ok(has ? Json::array({{{"tx_hash", txid_for(sh)}, {"height", 50}}}) : Json::array());
      }
      if (method == BALANCE) {
        if (balance_fails.count(sh)) return FakeReply::fail({{"code", 1}, {"message", "busy"}});
        return FakeReply::ok({{"confirmed", has ? 1000 : 0}, {"unconfirmed", 0}});
      }
      if (method == UNSPENT)
        return FakeReply::ok(
            has ? Json::array({{{"tx_hash", txid_for(sh)}, {"tx_pos", 0}, {"value", 1000}, {"height", 50}}})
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
    w->sync_retry_pause = std::chrono::milliseconds(30);
    w->on_sync_status = [this](const std::string& s) { statuses.push_back(s); };
    w->on_sync_notice = [this](const std::string& s) { notices.push_back(s); };
    w->on_addresses_found = [this](const std::vector<std::string>& a) { found_calls.push_back(a); };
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
  void use(std::initializer_list<Hd> list) {
    srv.edit([&] {
      for (const Hd& h : list) srv.used.insert(h.scripthash);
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
  struct Fault {
    const char* what;
    FakeReply reply;
    size_t connections_after;  // a hang-up needs the manager to connect again
  };
  const Fault faults[] = {
      {"error reply", FakeReply::fail({{"code", 1}, {"message", "busy"}}), 1},
      {"not an array", FakeReply::ok({{"tx_hash", std::string(64, 'a')}}), 1},
      {"entry without tx_hash", FakeReply::ok(Json::array({{{"height", 5}}})), 1},
      {"hang-up", FakeReply::hang_up(), 2},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    Env e;
    e.connect();
    e.use({used, later});
    e.srv.edit([&] { e.srv.history_fault.emplace(faulty.scripthash, fault.reply); });
    const size_t book = e.w->address_count();
    e.sync();
    EXPECT_EQ(e.w->address_count(), book);
    EXPECT_FALSE(e.w->is_mine(used.address));
    EXPECT_EQ(e.w->receive_index(), 10u);
    EXPECT_EQ(e.w->change_index(), 3u);
    EXPECT_TRUE(e.found_calls.empty());
    EXPECT_EQ(std::count(e.notices.begin(), e.notices.end(), found_line(2)), 0);
    EXPECT_NE(e.w->_look_ahead_due(), (std::pair<uint32_t, uint32_t>{0, 0}));

    e.srv.edit([&] { e.srv.history_fault.clear(); });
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
  e.w->on_sync_notice = [&e](const std::string& s) { e.notices.push_back(s); };
  e.connect();
  e.sync();
  EXPECT_TRUE(e.notices.empty());
}
