// The wallet's history: rows against hand-computed tables, and the fetches against the fake
// Electrum server on 127.0.0.1 (failures, retries, a server that swaps transactions).
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/transaction.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"
#include "tests/support/phrases.h"
#include "tests/support/process.h"

using namespace zut;
using namespace zut::test;

namespace {

Bytes p2pkh(uint8_t tag) {
  Bytes s = {0x76, 0xa9, 0x14};
  s.insert(s.end(), 20, tag);
  s.insert(s.end(), {0x88, 0xac});
  return s;
}
Bytes p2wpkh(uint8_t tag) {
  Bytes s = {0x00, 0x14};
  s.insert(s.end(), 20, tag);
  return s;
}
std::string key(const Bytes& s) { return std::string(s.begin(), s.end()); }

struct Out {
  int64_t value;
  Bytes script;
};

Transaction make_tx(const std::vector<std::pair<std::string, uint32_t>>& inputs, const std::vector<Out>& outputs) {
  Transaction tx;
  for (const auto& [txid, vout] : inputs) tx.add_input(TxInput(txid, vout, Bytes{0x51}));
  for (const auto& o : outputs) tx.add_output(TxOutput(o.value, o.script));
  return tx;
}

// Through the wire form and back, as fetched transactions come.
void add(WalletHistory& h, const Transaction& tx) { h._add_tx(tx.txid(), parse_history_tx(tx.txid(), tx.hex())); }

const std::string NULL_TXID(64, '0');
const std::string OUTSIDE_A(64, 'e'), OUTSIDE_B(64, 'f');
const std::string txid_a(64, 'a'), txid_b(64, 'b'), txid_c(64, 'c'), txid_d(64, 'd');

}  // namespace

// A small wallet's life, every figure worked out by hand (amounts in base units):
//   F coinbase at 90: 50 ZUT to legacy #1.
//   A at 100, from outside: 5 ZUT to legacy #1, 3 ZUT to legacy #4, 1 ZUT elsewhere.
//   B at 101: spends A:0 (5) → 2 elsewhere + 2.9999 change to legacy #2; fee 0.0001.
//   E at 102, from outside: 1 ZUT to segwit #5.
//   D at 103: spends A:1 (3, legacy #4) and E:0 (1, segwit #5) → 3.5 elsewhere, 0.4999 to
//     legacy #1; fee 0.0001.
//   G at 103: spends F:0 (50, ours) and someone else's coin → 60 elsewhere; fee unknown.
//   C pending: spends B:1 (2.9999, legacy) → 2.9998 to segwit #3 (to oneself, across kinds).
//   H at 95: could not be read; I pending: spends H:0, pays 0.1 to legacy #1.
TEST(HistoryRows, HandComputedTable) {
  const int64_t C = COIN;
  const Bytes l1 = p2pkh(1), l2 = p2pkh(2), l4 = p2pkh(4), s3 = p2wpkh(3), s5 = p2wpkh(5), other = p2pkh(9);

  Transaction F_;
  F_.add_input(TxInput(NULL_TXID, 0xffffffff, Bytes{0x01, 0x5a}));
  F_.add_output(TxOutput(50 * C, l1));
  const Transaction& F = F_;
  const Transaction A = make_tx({{OUTSIDE_A, 0}}, {{5 * C, l1}, {3 * C, l4}, {1 * C, other}});
  const Transaction B = make_tx({{A.txid(), 0}}, {{2 * C, other}, {299'990'000, l2}});
  const Transaction E = make_tx({{OUTSIDE_A, 1}}, {{1 * C, s5}});
  const Transaction D = make_tx({{A.txid(), 1}, {E.txid(), 0}}, {{350'000'000, other}, {49'990'000, l1}});
  const Transaction G = make_tx({{F.txid(), 0}, {OUTSIDE_B, 3}}, {{60 * C, other}});
  const Transaction Cs = make_tx({{B.txid(), 1}}, {{299'980'000, s3}});
  const std::string H(64, 'a');
  const Transaction I = make_tx({{H, 0}}, {{10'000'000, l1}});

  WalletHistory h;
  h._set_entries({{F.txid(), 90},
                  {A.txid(), 100},
                  {B.txid(), 101},
                  {E.txid(), 102},
                  {D.txid(), 103},
                  {G.txid(), 103},
                  {Cs.txid(), 0},
                  {H, 95},
                  {I.txid(), -1}},
                 {key(l1), key(l2), key(s3), key(l4), key(s5)});
  for (const auto* tx : {&F, &A, &B, &E, &D, &G, &Cs, &I}) add(h, *tx);
  h._add_block_time(100, 1'700'000'000);
  h._add_block_time(103, 1'700'000'180);

  using O = std::optional<int64_t>;
  struct Want {
    std::string name, txid;
    int64_t height, confirmations;
    O time, received, sent, net, fee;
    bool fetched;
  };
  const O none;
  std::vector<Want> want = {
      {"C", Cs.txid(), 0, 0, none, 299'980'000, 299'990'000, -10'000, 10'000, true},
      {"I", I.txid(), -1, 0, none, 10'000'000, none, none, none, true},
      {"D", D.txid(), 103, 1, 1'700'000'180, 49'990'000, 400'000'000, -350'010'000, 10'000, true},
      {"G", G.txid(), 103, 1, 1'700'000'180, 0, 50 * C, -50 * C, none, true},
      {"E", E.txid(), 102, 2, none, 1 * C, 0, 1 * C, none, true},
      {"B", B.txid(), 101, 3, none, 299'990'000, 5 * C, -200'010'000, 10'000, true},
      {"A", A.txid(), 100, 4, 1'700'000'000, 8 * C, 0, 8 * C, none, true},
      {"H", H, 95, 9, none, none, none, none, none, false},
      {"F", F.txid(), 90, 14, none, 50 * C, 0, 50 * C, none, true},
  };
  // Pending first (in txid order), then newest block first, txid order within a block.
  if (I.txid() < Cs.txid()) std::swap(want[0], want[1]);
  if (G.txid() < D.txid()) std::swap(want[2], want[3]);

  const auto rows = h.rows(103);
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const HistoryRow& r = rows[i];
    EXPECT_EQ(r.txid, want[i].txid);
    EXPECT_EQ(r.height, want[i].height);
    EXPECT_EQ(r.confirmations, want[i].confirmations);
    EXPECT_EQ(r.time, want[i].time);
    EXPECT_EQ(r.received, want[i].received);
    EXPECT_EQ(r.sent, want[i].sent);
    EXPECT_EQ(r.net, want[i].net);
    EXPECT_EQ(r.fee, want[i].fee);
    EXPECT_EQ(r.fetched, want[i].fetched);
  }

  // Before the first tip nothing counts as confirmed.
  for (const auto& r : h.rows(0)) EXPECT_EQ(r.confirmations, 0) << r.txid;
}

// A CSV for a spreadsheet: text cells quoted as RFC 4180 asks, and never read as a formula.
TEST(HistoryCsv, TextCells) {
  const std::vector<std::pair<std::string, std::string>> cells = {
      {"", ""},
      {"rent", "rent"},
      {"café ✓ \u200f", "café ✓ \u200f"},
      {" =1+1", "' =1+1"},  // spreadsheets skip leading blanks before a formula
      {"  +cmd|' /C calc'!A0", "'  +cmd|' /C calc'!A0"},
      {"   ", "   "},
      {"'=1+1", "''=1+1"},  // the text's own quote mark never reads back as the guard
      {"'quoted", "''quoted"},
      {"a'=b", "a'=b"},
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+1", "'+1"},
      {"-5", "'-5"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=1,2", "\"'=1,2\""},
  };
  for (const auto& [text, cell] : cells) EXPECT_EQ(csv_cell(text), cell) << text;
}

// A hand-made history, cell by cell; then the same file as an independent reader (Python's csv
// module) reads it.
TEST(HistoryCsv, HandMadeHistoryCellByCellAndReadBack) {
  auto row = [](const std::string& txid, int64_t height, int64_t confirmations, std::optional<int64_t> time,
                std::optional<int64_t> net, std::optional<int64_t> fee, bool fetched) {
    HistoryRow r;
    r.txid = txid;
    r.height = height;
    r.confirmations = confirmations;
    r.time = time;
    r.net = net;
    r.fee = fee;
    r.fetched = fetched;
    return r;
  };
  const std::vector<HistoryRow> rows = {
      row(txid_a, 0, 0, std::nullopt, -150'010'000, 10'000, true),
      row(txid_b, 100, 4, 1'700'000'000, 8 * COIN, std::nullopt, true),
      row(txid_c, 99, 5, std::nullopt, 0, 0, true),
      row(txid_d, 95, 9, std::nullopt, std::nullopt, std::nullopt, false),
  };
  const std::map<std::string, std::string> labels = {{txid_a, "=HYPERLINK(\"http://x\",\"y\")"},
                                                     {txid_b, "from Alice, \"thanks\"\nsee notes"},
                                                     {txid_d, "-rent"}};
  auto label_of = [&](const std::string& txid) {
    auto it = labels.find(txid);
    return it == labels.end() ? std::string() : it->second;
  };
  const std::string csv = history_csv(rows, label_of);
  EXPECT_EQ(csv,
            "date,txid,amount,fee,confirmations,label\r\n"
            "," +
                txid_a +
                ",-1.50010000,0.00010000,0,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\r\n"
                "2023-11-14T22:13:20Z," +
                txid_b +
                ",8.00000000,,4,\"from Alice, \"\"thanks\"\"\nsee notes\"\r\n"
                "," +
                txid_c +
                ",0.00000000,0.00000000,5,\r\n"
                "," +
                txid_d + ",,,9,'-rent\r\n");
  EXPECT_EQ(history_csv({}, label_of), "date,txid,amount,fee,confirmations,label\r\n");

  char folder[] = "/tmp/zut_history_csv_XXXXXX";  // a folder of this user's alone
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/history.csv";
  write_file_atomically(path, csv, "Cannot write");
  const ProcessRun read = run_shell(
      "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
      "encoding=\"utf-8\")))))' " +
      shell_quote(path) + " 2>&1");
  ASSERT_EQ(read.code, 0) << read.out;
  const auto got = nlohmann::json::parse(read.out);
  const nlohmann::json want = {
      {"date", "txid", "amount", "fee", "confirmations", "label"},
      {"", txid_a, "-1.50010000", "0.00010000", "0", "'" + labels.at(txid_a)},
      {"2023-11-14T22:13:20Z", txid_b, "8.00000000", "", "4", labels.at(txid_b)},
      {"", txid_c, "0.00000000", "0.00000000", "5", ""},
      {"", txid_d, "", "", "9", "'" + labels.at(txid_d)},
  };
  EXPECT_EQ(got, want);
  std::remove(path.c_str());
  ::rmdir(folder);
}

TEST(HistoryRows, GenerationMovesOnlyWithTheInputs) {
  WalletHistory h;
  const uint64_t g0 = h.generation();
  h._set_entries({{std::string(64, 'a'), 5}}, {key(p2pkh(1))});
  const uint64_t g1 = h.generation();
  EXPECT_NE(g1, g0);
  h._set_entries({{std::string(64, 'a'), 5}}, {key(p2pkh(1))});
  EXPECT_EQ(h.generation(), g1);  // the same entries again
  h._set_entries({{std::string(64, 'a'), 6}}, {key(p2pkh(1))});
  EXPECT_NE(h.generation(), g1);  // the transaction moved to another block
}

// What a server may invent: figures beyond the supply, heights beyond the tip. The wallet lists
// such a transaction without amounts or as pending, and no sum wraps.
TEST(HistoryRows, ImpossibleFiguresAreUnreadableAndHeightsAboveTheTipPending) {
  const Bytes mine = p2pkh(1);
  // Each pays out the whole supply to the wallet: possible one at a time, not together.
  std::vector<Transaction> funds;
  std::vector<std::pair<std::string, uint32_t>> spent;
  for (uint32_t i = 0; i < 4393; ++i) {
    funds.push_back(make_tx({{OUTSIDE_A, i}}, {{MAX_MONEY, mine}}));
    spent.emplace_back(funds.back().txid(), 0);
  }
  const Transaction spend_all = make_tx(spent, {{1000, p2pkh(9)}});
  const Transaction above = make_tx({{OUTSIDE_B, 0}}, {{5000, mine}});

  WalletHistory h;
  std::unordered_map<std::string, int64_t> heights{{spend_all.txid(), 120}, {above.txid(), 1000}};
  for (const auto& f : funds) heights.emplace(f.txid(), 100);
  h._set_entries(heights, {key(mine)});
  for (const auto& f : funds) add(h, f);
  add(h, spend_all);
  add(h, above);
  h._add_block_time(1000, 1'700'000'000);

  const auto spend_row = h.row(spend_all.txid(), 150);
  ASSERT_TRUE(spend_row);
  EXPECT_FALSE(spend_row->fetched);
  EXPECT_EQ(spend_row->sent, std::nullopt);
  EXPECT_EQ(spend_row->net, std::nullopt);

  const auto above_row = h.row(above.txid(), 150);
  ASSERT_TRUE(above_row);
  EXPECT_TRUE(above_row->pending());
  EXPECT_EQ(above_row->confirmations, 0);
  EXPECT_EQ(above_row->time, std::nullopt);
  EXPECT_EQ(above_row->net, 5000);
  EXPECT_EQ(h.rows(150).front().txid, above.txid());  // listed with the pending ones
  // Once the chain reaches it, it is an ordinary confirmed row.
  EXPECT_FALSE(h.row(above.txid(), 1000)->pending());
  EXPECT_EQ(h.row(above.txid(), 1000)->confirmations, 1);
  EXPECT_EQ(h.row(std::string(64, 'c'), 150), std::nullopt);

  // One transaction paying out more than the supply in total is refused when read.
  const Transaction twice = make_tx({{OUTSIDE_A, 0}}, {{MAX_MONEY, mine}, {1, mine}});
  EXPECT_THROW(parse_history_tx(twice.txid(), twice.hex()), InvalidValue);
}

// A server that names new transactions at every synchronisation: only those of the current
// histories are held.
TEST(HistoryRows, HoldsOnlyTheCurrentHistories) {
  const Bytes mine = p2pkh(1);
  const Transaction a = make_tx({{OUTSIDE_A, 0}}, {{1000, mine}});
  const Transaction b = make_tx({{OUTSIDE_A, 1}}, {{2000, mine}});
  WalletHistory h;
  h._set_entries({{a.txid(), 10}}, {key(mine)});
  add(h, a);
  h._add_block_time(10, 1'700'000'000);
  EXPECT_TRUE(h.all_read({{a.txid(), 10, std::nullopt}}));
  EXPECT_FALSE(h.all_read({{a.txid(), 10, std::nullopt}, {b.txid(), 0, std::nullopt}}));

  h._set_entries({{b.txid(), 11}}, {key(mine)});
  EXPECT_FALSE(h.checked_tx(a.txid()).has_value());
  EXPECT_FALSE(h.all_read({{a.txid(), 10, std::nullopt}}));
  add(h, b);
  EXPECT_TRUE(h.checked_tx(b.txid()));
  // The block time of a height no history names any more is gone too.
  h._set_entries({{b.txid(), 10}}, {key(mine)});
  EXPECT_EQ(h.row(b.txid(), 20)->time, std::nullopt);
}

TEST(HistoryParse, RefusesWhatIsNotTheTransactionAskedFor) {
  const Transaction a = make_tx({{OUTSIDE_A, 0}}, {{1000, p2pkh(1)}});
  const Transaction b = make_tx({{OUTSIDE_A, 1}}, {{1000, p2pkh(1)}});
  EXPECT_NO_THROW(parse_history_tx(a.txid(), a.hex()));
  // Either case of the asked txid is the same transaction.
  std::string upper = a.txid();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(parse_history_tx(upper, a.hex()));
  const struct {
    const char* what;
    std::string hex;
  } bad[] = {
      {"another transaction", b.hex()},
      {"truncated", a.hex().substr(0, a.hex().size() - 2)},
      {"not hex", "zz"},
      {"empty", ""},
      {"trailing bytes", a.hex() + "00"},
  };
  for (const auto& c : bad) EXPECT_THROW(parse_history_tx(a.txid(), c.hex), InvalidValue) << c.what;
  // An output worth more than all coins there can ever be.
  const Transaction huge = make_tx({{OUTSIDE_A, 0}}, {{int64_t(21'000'001) * COIN, p2pkh(1)}});
  EXPECT_THROW(parse_history_tx(huge.txid(), huge.hex()), InvalidValue);
}

TEST(HistoryParse, HeaderTime) {
  std::string header(160, '0');
  header.replace(136, 8, "78563412");  // bytes 68..71, little-endian
  EXPECT_EQ(header_time(header), 0x12345678);
  EXPECT_EQ(header_time(std::string(136, '0') + "ffffffff" + std::string(16, '0')), 0xffffffffLL);
  for (const std::string& bad :
       {std::string(158, '0'), std::string(162, '0'), std::string(159, '0') + "g", std::string()})
    EXPECT_THROW(header_time(bad), InvalidValue) << bad.size();
}

// ---- Fetches against the fake server ---------------------------------------------------------

namespace {

using zut::test::PHRASE;

struct Net : ::testing::Test {
  asio::io_context io;
  FakeElectrumServer server;
  NetworkManager m;
  std::unique_ptr<ZUTWallet> w = ZUTWallet::from_mnemonic(PHRASE);
  bool started = false, loop_done = false;

  std::mutex mu;
  // Answer for each raw-transaction request, by txid; called once per request.
  std::map<std::string, std::function<FakeReply()>> tx;
  std::map<int64_t, std::string> headers;
  std::vector<std::string> asked;  // txids and "h{height}", in request order

  Net() {
    m.timers = fast_timers();
    server.set_handler([this](const std::string& method, const Json& params) -> std::optional<FakeReply> {
      std::lock_guard lk(mu);
      if (method == "blockchain.transaction.get") {
        const std::string id = params.at(0);
        asked.push_back(id);
        auto it = tx.find(id);
        return it != tx.end() ? it->second() : FakeReply::fail({{"code", 2}, {"message", "unknown"}});
      }
      if (method == "blockchain.block.header") {
        const int64_t hgt = params.at(0);
        asked.push_back("h" + std::to_string(hgt));
        auto it = headers.find(hgt);
        return it != headers.end() ? FakeReply::ok(it->second)
                                   : FakeReply::fail({{"code", 1}, {"message", "no header"}});
      }
      return std::nullopt;
    });
  }
  ~Net() override {
    if (!started) return;
    run(io, m.stop());
    run(io, eventually([&] { return loop_done; }));
    w->_detach_loop();
  }

  static asio::awaitable<void> start_loop(NetworkManager& m, std::vector<ServerEntry> list, bool& done) {
    co_await m.start(std::move(list));
    done = true;
  }
  void connect(int64_t tip) {
    server.on("blockchain.headers.subscribe", FakeReply::ok({{"height", tip}, {"hex", std::string(160, '0')}}));
    started = true;
    asio::co_spawn(io, start_loop(m, {{"127.0.0.1", server.port(), false}}, loop_done), asio::detached);
    ASSERT_TRUE(run(io, eventually([&] { return m.follows_tip(); })));
  }
  // The address's stored history, as a synchronisation leaves it.
  void store_history(size_t address, std::vector<HistoryEntry> entries) {
    const AddressInfo info = w->addresses().at(address);
    w->_replace_address_state(info.scripthash, Balance{}, {}, std::move(entries), true);
  }
  size_t times_asked(const std::string& id) {
    std::lock_guard lk(mu);
    return std::count(asked.begin(), asked.end(), id);
  }
};

std::string header_at(uint32_t time) {
  std::string h(160, '0');
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", time & 0xff, (time >> 8) & 0xff, (time >> 16) & 0xff, time >> 24);
  return h.replace(136, 8, buf);
}

}  // namespace

TEST_F(Net, FailedFetchIsListedUnknownAndRetriedSwappedBytesAreRefused) {
  const Bytes mine = w->addresses().at(0).script;
  const Transaction a = make_tx({{OUTSIDE_A, 0}}, {{7000, mine}});
  const Transaction b = make_tx({{OUTSIDE_A, 1}}, {{9000, mine}});
  const Transaction c = make_tx({{OUTSIDE_A, 2}}, {{4000, mine}});
  int b_calls = 0;
  tx[a.txid()] = [&] { return FakeReply::ok(a.hex()); };
  // b fails the first time and is served the second.
  tx[b.txid()] = [&] {
    return b_calls++ == 0 ? FakeReply::fail({{"code", 5}, {"message", "busy"}}) : FakeReply::ok(b.hex());
  };
  // c is always answered with a's bytes.
  tx[c.txid()] = [&] { return FakeReply::ok(a.hex()); };
  headers[50] = header_at(1'650'000'000);
  store_history(0, {{a.txid(), 50, std::nullopt}, {b.txid(), 0, std::nullopt}});
  store_history(1, {{c.txid(), 51, std::nullopt}});
  connect(60);

  WalletHistory h;
  run(io, h.update(*w, m));
  auto by_id = [](const std::vector<HistoryRow>& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.txid == id) return r;
    ADD_FAILURE() << "no row " << id;
    return HistoryRow{};
  };
  auto rows = h.rows(m.height);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].txid, b.txid());  // pending on top, listed though unread
  EXPECT_FALSE(by_id(rows, b.txid()).fetched);
  EXPECT_EQ(by_id(rows, b.txid()).net, std::nullopt);
  EXPECT_FALSE(by_id(rows, c.txid()).fetched);
  EXPECT_EQ(by_id(rows, c.txid()).confirmations, 10);
  EXPECT_EQ(by_id(rows, c.txid()).time, std::nullopt);  // header 51 failed
  EXPECT_EQ(by_id(rows, a.txid()).net, 7000);
  EXPECT_EQ(by_id(rows, a.txid()).time, 1'650'000'000);
  EXPECT_EQ(h.failed_count(), 2u);

  const uint64_t before = h.generation();
  run(io, h.update(*w, m));
  rows = h.rows(m.height);
  EXPECT_TRUE(by_id(rows, b.txid()).fetched);
  EXPECT_EQ(by_id(rows, b.txid()).net, 9000);
  EXPECT_FALSE(by_id(rows, c.txid()).fetched);  // refused again
  EXPECT_EQ(h.failed_count(), 1u);
  EXPECT_NE(h.generation(), before);
  // Read once per run; what failed is asked again, what succeeded is not.
  EXPECT_EQ(times_asked(a.txid()), 1u);
  EXPECT_EQ(times_asked(b.txid()), 2u);
  EXPECT_EQ(times_asked(c.txid()), 2u);
  EXPECT_EQ(times_asked("h50"), 1u);
  EXPECT_EQ(times_asked("h51"), 2u);
}

TEST_F(Net, WrongShapedRepliesLeaveTheRowUnknown) {
  const Bytes mine = w->addresses().at(0).script;
  std::vector<Transaction> txs;
  const std::vector<Json> replies = {Json(nullptr), Json(12), Json::object(), Json::array({"00"}), Json("")};
  std::vector<HistoryEntry> entries;
  for (size_t i = 0; i < replies.size(); ++i) {
    txs.push_back(make_tx({{OUTSIDE_A, static_cast<uint32_t>(i)}}, {{1000, mine}}));
    const Json reply = replies[i];
    tx[txs.back().txid()] = [reply] { return FakeReply::ok(reply); };
    entries.push_back({txs.back().txid(), 0, std::nullopt});
  }
  store_history(0, entries);
  connect(60);
  WalletHistory h;
  run(io, h.update(*w, m));
  const auto rows = h.rows(m.height);
  ASSERT_EQ(rows.size(), replies.size());
  for (const auto& r : rows) EXPECT_FALSE(r.fetched) << r.txid;
  EXPECT_EQ(h.failed_count(), replies.size());
}

TEST_F(Net, AtMostTwelveFetchesInFlight) {
  const Bytes mine = w->addresses().at(0).script;
  std::vector<HistoryEntry> entries;
  std::vector<Transaction> txs;
  for (uint32_t i = 0; i < 30; ++i) {
    txs.push_back(make_tx({{OUTSIDE_A, i}}, {{1000 + i, mine}}));
    entries.push_back({txs.back().txid(), 0, std::nullopt});
  }
  // The first twelve requests are never answered; the 13th can only go out once one of them
  // has timed out, a full request limit after the first.
  std::vector<std::chrono::steady_clock::time_point> when;
  for (const auto& t : txs) {
    const std::string hex = t.hex();
    tx[t.txid()] = [&when, hex] {
      when.push_back(std::chrono::steady_clock::now());
      return when.size() <= 12 ? FakeReply::none() : FakeReply::ok(hex);
    };
  }
  store_history(0, entries);
  m.timers.request = timeout_timers().request;
  connect(60);
  WalletHistory h;
  run(io, h.update(*w, m));
  std::lock_guard lk(mu);
  ASSERT_EQ(when.size(), 30u);
  EXPECT_GE(when[12] - when[0], std::chrono::milliseconds(500));
  EXPECT_EQ(h.failed_count(), 12u);
}
