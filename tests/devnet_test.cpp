// The local network end to end: zut-devnet and zut-wallet-cli as real processes, two wallets
// paying each other with coins of every kind, refusals a node makes, a reorganisation and the
// state file. The CLI runs with --devnet, and this binary on the local network too, as the
// program does with it; a main-network wallet meets the devnet only to be refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/network.h"
#include "core/transaction.h"
#include "core/transaction/parse.h"
#include "tests/support/devnet_process.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/process.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string PASSWORD = "correct horse battery";

// The addresses and scripts this binary reads and writes are the local network's.
class OnTheDevnet : public ::testing::Environment {
 public:
  void SetUp() override { zut::use_network(zut::ZUT_DEVNET); }
};
const auto* const on_the_devnet = ::testing::AddGlobalTestEnvironment(new OnTheDevnet);

using ProcRun = zut::test::ProcessRun;

// Runs a program with the wallet password in its environment; stderr joins stdout.
ProcRun run(const std::string& program, const std::vector<std::string>& args) {
  return zut::test::run_program(program, args, "ZUT_WALLET_PASSWORD=" + zut::test::shell_quote(PASSWORD));
}

// The CLI on the local network.
ProcRun devnet_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "--devnet");
  return run(ZUT_CLI, args);
}

json cli_ok(const std::vector<std::string>& args) {
  ProcRun r = devnet_cli(args);
  EXPECT_EQ(r.code, 0) << args[0] << ": " << r.out;
  auto j = json::parse(r.out, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// A zut-devnet process on a port of the system's choosing, stopped with the fixture, and its
// methods called through the CLI.
class Devnet {
 public:
  explicit Devnet(std::vector<std::string> extra = {}) : _process(ZUT_DEVNET_BIN, std::move(extra)) {}
  int stop() { return _process.stop(); }
  std::string hostport() const { return _process.hostport(); }

  // A control or query method; the "result" member.
  json call(const std::string& method, const json& params = json::array()) const {
    return cli_ok({"server-call", hostport(), method, params.dump()})["result"];
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& method, const json& params) const {
    ProcRun r = devnet_cli({"server-call", hostport(), method, params.dump()});
    EXPECT_EQ(r.code, 1) << r.out;
    return r.out;
  }

 private:
  zut::test::DevnetProcess _process;
};

class DevnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zut-devnet-test-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string wallet(const std::string& name) {
    std::string file = (dir / (name + ".zutw")).string();
    cli_ok({"wallet-create", file});
    return file;
  }
  std::string new_address(const std::string& file, const std::string& kind) {
    return cli_ok({"wallet-new-address", file, kind})["address"];
  }
  json sync(const Devnet& net, const std::string& file) { return cli_ok({"sync", file, net.hostport()}); }
  std::string send(const Devnet& net, const std::string& file, const std::string& to, const std::string& coins,
                   const std::string& kind = "") {
    std::vector<std::string> args = {"send", file, net.hostport(), "--to", to, "--amount", coins};
    if (!kind.empty()) args.insert(args.end(), {"--coin-type", kind});
    return cli_ok(args)["txid"];
  }

  fs::path dir;
};

// A bare protocol client for watching notifications: one TCP connection, lines in and out.
class LineClient {
 public:
  explicit LineClient(int port) {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~LineClient() { close(_fd); }
  void send_line(const json& request) {
    std::string line = request.dump() + "\n";
    if (write(_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  }
  // The next message; null when none comes within a minute (far beyond what a loaded machine needs).
  json next() {
    for (;;) {
      if (auto nl = _buf.find('\n'); nl != std::string::npos) {
        json j = json::parse(_buf.substr(0, nl));
        _buf.erase(0, nl + 1);
        return j;
      }
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 60'000) != 1) return nullptr;
      char chunk[4096];
      ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      _buf.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next notification of `method`, skipping replies.
  json next_notification(const std::string& method) {
    for (json m = next(); !m.is_null(); m = next())
      if (m.value("method", "") == method) return m["params"];
    return nullptr;
  }

 private:
  int _fd;
  std::string _buf;
};

std::string status_of(const std::vector<std::pair<std::string, int>>& history) {
  std::string text;
  for (const auto& [txid, height] : history) text += txid + ":" + std::to_string(height) + ":";
  return zut::to_hex(zut::sha256(zut::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// The SegWit address of private key 1, whose coins a test can spend by hand.
std::string key_one_segwit() {
  zut::Bytes key(32, 0);
  key[31] = 1;
  return zut::pubkey_to_p2wpkh_address(zut::privkey_to_pubkey(key));
}

std::string scripthash_of(const std::string& address) {
  return zut::script_to_scripthash(zut::address_to_script(address));
}

int64_t fee_of(const Devnet& net, const std::string& txid) {
  return std::llround(net.call("blockchain.transaction.get", {txid, true})["fee"].get<double>() * 1e8);
}

// What a refused broadcast must leave alone: the tip and the history of every script given.
json snapshot(const Devnet& net, const std::vector<std::string>& addresses) {
  json s = {{"tip", net.call("blockchain.headers.subscribe")["height"]}};
  for (const auto& a : addresses) s[a] = net.call("blockchain.scripthash.get_history", {scripthash_of(a)});
  return s;
}

}  // namespace

TEST_F(DevnetTest, TwoWalletsPayWithEveryKindOfCoin) {
  Devnet net;
  const std::string alice = wallet("alice"), bob = wallet("bob");
  const std::string a_legacy = new_address(alice, "p2pkh"), a_seg = new_address(alice, "p2wpkh"),
                    a_pq = new_address(alice, "p2pq");
  const std::string b_legacy = new_address(bob, "p2pkh"), b_seg = new_address(bob, "p2wpkh");
  EXPECT_EQ(net.call("devnet.fund", {a_legacy, 2})["vout"], 0);
  net.call("devnet.fund", {a_seg, "3"});
  net.call("devnet.fund", {a_pq, 4.0});
  json s = sync(net, alice);
  EXPECT_EQ(s["confirmed"], 9 * zut::COIN);
  EXPECT_EQ(s["unconfirmed"], 0);
  EXPECT_EQ(s["height"], 60'003);

  // One payment from each kind of coin, each mined; the post-quantum one leaves a post-quantum change.
  int64_t fees = 0;
  for (const auto& [kind, to] :
       std::vector<std::pair<std::string, std::string>>{{"p2pkh", b_legacy}, {"p2wpkh", b_seg}, {"p2pq", b_seg}}) {
    SCOPED_TRACE(kind);
    const std::string txid = send(net, alice, to, "1", kind);
    json tx = net.call("blockchain.transaction.get", {txid, true});
    EXPECT_EQ(tx["txid"], txid);
    EXPECT_EQ(tx["confirmations"], 0);
    EXPECT_EQ(zut::kind_name(zut::script_kind(zut::address_to_script(tx["vin"][0]["address"].get<std::string>()))),
              kind);
    fees += fee_of(net, txid);
    net.call("devnet.mine", {1});
    EXPECT_EQ(net.call("blockchain.transaction.get", {txid, true})["confirmations"], 1);
  }
  // The post-quantum change pays the next payment.
  const std::string again = send(net, alice, b_legacy, "0.5", "p2pq");
  json tx = net.call("blockchain.transaction.get", {again, true});
  EXPECT_EQ(tx["vin"].size(), 1u);
  EXPECT_TRUE(tx["vin"][0]["address"].get<std::string>().starts_with("zutdev1z")) << tx["vin"][0]["address"];
  fees += fee_of(net, again);
  net.call("devnet.mine", {1, b_legacy});  // the coinbase is bob's, still maturing

  // A payment from mixed coins: more than any one kind holds now.
  const std::string mixed = send(net, alice, b_seg, "3.5");
  tx = net.call("blockchain.transaction.get", {mixed, true});
  std::set<std::string> kinds;
  for (const auto& in : tx["vin"])
    kinds.insert(
        std::string(zut::kind_name(zut::script_kind(zut::address_to_script(in["address"].get<std::string>())))));
  EXPECT_GE(kinds.size(), 2u);
  fees += fee_of(net, mixed);
  json mid = sync(net, bob);
  EXPECT_EQ(mid["unconfirmed"], 350'000'000);
  net.call("devnet.mine", {1});

  json a = sync(net, alice), b = sync(net, bob);
  EXPECT_EQ(a["confirmed"], 9 * zut::COIN - 700'000'000 - fees);
  EXPECT_EQ(a["unconfirmed"], 0);
  // Bob's coinbase (50 ZUT and the fees of its block) is in his balance and marked as such.
  const int64_t coinbase_value = 50 * zut::COIN + fee_of(net, again);
  EXPECT_EQ(b["confirmed"], 700'000'000 + coinbase_value);
  bool coinbase_seen = false;
  for (const auto& u : b["utxos"]) coinbase_seen |= u["is_coinbase"].get<bool>() && u["value"] == coinbase_value;
  EXPECT_TRUE(coinbase_seen);
  // Bob spends what he received.
  const std::string back = send(net, bob, a_seg, "5", "p2wpkh");
  EXPECT_EQ(net.call("blockchain.transaction.get", {back, true})["confirmations"], 0);
}

TEST_F(DevnetTest, RefusedBroadcastsChangeNothing) {
  Devnet net;
  const std::string alice = wallet("alice");
  const std::string legacy = new_address(alice, "p2pkh"), seg = new_address(alice, "p2wpkh");
  const std::string dest = key_one_segwit();
  json l = net.call("devnet.fund", {legacy, 1}), w = net.call("devnet.fund", {seg, 2});
  const int tip = net.call("blockchain.headers.subscribe")["height"];
  auto build = [&](const json& utxos, const std::string& coins) {
    std::ofstream((dir / "utxos.json").string()) << utxos.dump();
    return cli_ok({"build-tx", alice, "--utxos", (dir / "utxos.json").string(), "--to", dest, "--amount", coins,
                   "--height", std::to_string(tip)})["hex"]
        .get<std::string>();
  };
  auto coin = [&](const json& funded, const std::string& address, int64_t value, bool coinbase = false) {
    return json::array({{{"txid", funded["txid"]},
                         {"vout", funded["vout"]},
                         {"value", value},
                         {"address", address},
                         {"height", tip - 1},
                         {"is_coinbase", coinbase}}});
  };
  const std::vector<std::string> watched = {legacy, seg, dest};
  auto refused = [&](const std::string& hex, const std::string& reason) {
    json before = snapshot(net, watched);
    std::string out = net.refusal("blockchain.transaction.broadcast", {hex});
    EXPECT_NE(out.find(reason), std::string::npos) << out;
    EXPECT_EQ(snapshot(net, watched), before);
  };

  // A changed signature byte.
  zut::Transaction tx = zut::parse_transaction_hex(build(coin(w, seg, 2 * zut::COIN), "0.5"));
  tx.witnesses[0][0][12] ^= 0x40;
  refused(tx.hex(), "mandatory-script-verify-flag-failed");
  // Outputs above the inputs: the legacy signature does not cover the amount, so the builder
  // can be told the coin holds more than it does.
  refused(build(coin(l, legacy, 5 * zut::COIN), "3"), "bad-txns-in-belowout");
  // A coin that does not exist.
  json ghost = {{"txid", std::string(63, '0') + "1"}, {"vout", 0}};
  refused(build(coin(ghost, legacy, zut::COIN), "0.5"), "bad-txns-inputs-missingorspent");
  // Malformed bytes.
  refused("0100000001", "TX decode failed");

  // A double spend: the first payment enters the mempool, a second one of the same coin is refused.
  const std::string first = build(coin(w, seg, 2 * zut::COIN), "0.5");
  const std::string second = build(coin(w, seg, 2 * zut::COIN), "0.7");
  const std::string txid = net.call("blockchain.transaction.broadcast", {first});
  EXPECT_EQ(txid, zut::parse_transaction_hex(first).txid());
  EXPECT_EQ(net.call("blockchain.transaction.broadcast", {first}), txid);  // the same again: accepted once
  refused(second, "txn-mempool-conflict");
  net.call("devnet.mine", {1});
  refused(second, "bad-txns-inputs-missingorspent");

  // An immature coinbase: mined to alice, spendable only after 30 confirmations.
  net.call("devnet.mine", {1, legacy});
  const int cb_height = net.call("blockchain.headers.subscribe")["height"];
  json cb;
  for (const auto& u : net.call("blockchain.scripthash.listunspent", {scripthash_of(legacy)}))
    if (u["height"] == cb_height) cb = u;
  ASSERT_TRUE(cb.is_object());
  json cb_coin = {{"txid", cb["tx_hash"]}, {"vout", 0}};
  const std::string early = build(coin(cb_coin, legacy, cb["value"]), "1");
  net.call("devnet.mine", {28});  // 29 confirmations
  refused(early, "bad-txns-premature-spend-of-coinbase");
  net.call("devnet.mine", {1});  // 30: the next block may hold it
  EXPECT_EQ(net.call("blockchain.transaction.broadcast", {early}), zut::parse_transaction_hex(early).txid());
}

TEST_F(DevnetTest, NotificationsFollowTheChain) {
  Devnet net({"--height", "50000"});
  const std::string address = key_one_segwit();
  const std::string sh = scripthash_of(address);
  LineClient watcher(std::stoi(net.hostport().substr(10)));
  watcher.send_line({{"id", 1}, {"method", "blockchain.headers.subscribe"}, {"params", json::array()}});
  watcher.send_line({{"id", 2}, {"method", "blockchain.scripthash.subscribe"}, {"params", {sh}}});
  json tip = watcher.next();
  EXPECT_EQ(tip["result"]["height"], 50'000);
  EXPECT_EQ(watcher.next()["result"], nullptr);  // no history yet

  const std::string txid = net.call("devnet.fund", {address, 1})["txid"];
  json header = watcher.next_notification("blockchain.headers.subscribe");
  ASSERT_TRUE(header.is_array());
  EXPECT_EQ(header[0]["height"], 50'001);
  // The new header names the old tip's hash as its predecessor.
  zut::Bytes old_tip = zut::from_hex(tip["result"]["hex"].get<std::string>());
  zut::Bytes fresh = zut::from_hex(header[0]["hex"].get<std::string>());
  ASSERT_EQ(fresh.size(), 80u);
  EXPECT_EQ(zut::Bytes(fresh.begin() + 4, fresh.begin() + 36), zut::dsha256(old_tip));
  EXPECT_EQ(net.call("blockchain.block.header", {50'001}), header[0]["hex"]);
  json status = watcher.next_notification("blockchain.scripthash.subscribe");
  EXPECT_EQ(status, json::array({sh, status_of({{txid, 50'001}})}));

  // A payment from that coin (the address is private key 1's): the status follows the mempool,
  // then the block, and the header comes first.
  json utxo = net.call("blockchain.scripthash.listunspent", {sh})[0];
  EXPECT_EQ(utxo["value"], zut::COIN);
  EXPECT_EQ(net.call("blockchain.transaction.get", {txid, true})["vout"][0]["scriptPubKey"]["address"], address);
  zut::Bytes key(32, 0);
  key[31] = 1;
  zut::Transaction pay;
  pay.add_input(zut::TxInput(txid, 0));
  pay.add_output(zut::TxOutput(zut::COIN - 5'000, zut::address_to_script(address)));
  pay.sign_input_p2wpkh(0, key, zut::privkey_to_pubkey(key), zut::COIN);
  EXPECT_EQ(net.call("blockchain.transaction.broadcast", {pay.hex()}), pay.txid());
  EXPECT_EQ(watcher.next_notification("blockchain.scripthash.subscribe"),
            json::array({sh, status_of({{txid, 50'001}, {pay.txid(), 0}})}));
  net.call("devnet.mine", {1});
  json next = watcher.next();
  EXPECT_EQ(next.value("method", ""), "blockchain.headers.subscribe");
  EXPECT_EQ(next["params"][0]["height"], 50'002);
  EXPECT_EQ(watcher.next_notification("blockchain.scripthash.subscribe"),
            json::array({sh, status_of({{txid, 50'001}, {pay.txid(), 50'002}})}));
}

TEST_F(DevnetTest, ReorgReturnsAPaymentToUnconfirmed) {
  Devnet net;
  const std::string alice = wallet("alice"), bob = wallet("bob");
  net.call("devnet.fund", {new_address(alice, "p2wpkh"), 2});
  const std::string to = new_address(bob, "p2wpkh");
  const std::string txid = send(net, alice, to, "1.25");
  EXPECT_EQ(net.call("devnet.mine", {1}), 60'002);
  EXPECT_EQ(sync(net, bob)["confirmed"], 125'000'000);

  EXPECT_EQ(net.call("devnet.reorg", {1}), 60'001);
  json b = sync(net, bob);
  EXPECT_EQ(b["confirmed"], 0);
  EXPECT_EQ(b["unconfirmed"], 125'000'000);
  EXPECT_EQ(net.call("blockchain.transaction.get", {txid, true})["confirmations"], 0);
  // Dropping the funding block too leaves the payment nothing to spend... the funding returns
  // to the mempool first, so both stay, unconfirmed.
  EXPECT_EQ(net.call("devnet.reorg", {1}), 60'000);
  EXPECT_EQ(sync(net, bob)["unconfirmed"], 125'000'000);
  EXPECT_NE(net.refusal("devnet.reorg", {1}).find("No mined blocks"), std::string::npos);
  net.call("devnet.mine", {1});
  EXPECT_EQ(sync(net, bob)["confirmed"], 125'000'000);
}

TEST_F(DevnetTest, StateFileKeepsTheChain) {
  const std::string state = (dir / "chain.json").string();
  const std::string address = key_one_segwit();
  json funded;
  {
    Devnet net({"--height", "52000", "--state", state});
    funded = net.call("devnet.fund", {address, 7});
    EXPECT_EQ(net.stop(), 0);
  }
  {
    Devnet net({"--state", state});
    EXPECT_EQ(net.call("blockchain.headers.subscribe")["height"], 52'001);
    EXPECT_EQ(net.call("blockchain.scripthash.get_balance", {scripthash_of(address)})["confirmed"], 7 * zut::COIN);
    EXPECT_EQ(net.call("blockchain.transaction.get", {funded["txid"], true})["confirmations"], 1);
  }
  // A state file that is not one: refused, and left as it was.
  std::ofstream(state) << "{\"format\": \"zut-devnet\", \"version\": 1, \"base_height\": 5, \"blocks\": [{\"time\": 1, "
                          "\"txs\": [\"00\"]}]}";
  ProcRun r = run(ZUT_DEVNET_BIN, {"--port", "0", "--state", state});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Bad state file"), std::string::npos) << r.out;
  std::ifstream in(state);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 10), "{\"format\":");
  EXPECT_EQ(run(ZUT_DEVNET_BIN, {"--port", "x"}).code, 2);
}

// The devnet holds coins on a main-network wallet's own script (its address spelt the devnet's
// way): only the genesis check keeps them out of that wallet's balance. And a devnet wallet
// does not pay a main-network address, refused before anything is signed or sent.
TEST_F(DevnetTest, MainNetworkWalletRefusesTheDevnet) {
  Devnet net;
  const std::string main_file = (dir / "main.zutw").string();
  const ProcRun made = run(ZUT_CLI, {"wallet-create", main_file});
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string main_first = json::parse(made.out)["addresses"][0];
  ASSERT_EQ(main_first[0], 'R');
  const std::string twin = *zut::script_to_address(zut::address_to_script(main_first, zut::ZUT_MAINNET));
  ASSERT_EQ(twin[0], 'd');
  net.call("devnet.fund", {twin, 4});
  EXPECT_EQ(net.call("blockchain.scripthash.get_balance", {scripthash_of(twin)})["confirmed"], 4 * zut::COIN);

  const std::vector<std::vector<std::string>> main_runs = {
      {"sync", main_file, net.hostport()},
      {"history", main_file, net.hostport()},
      {"quantum-report", main_file, net.hostport()},
      {"send", main_file, net.hostport(), "--to", main_first, "--amount", "1"},
      {"server-call", net.hostport(), "blockchain.headers.subscribe"},
  };
  for (const auto& args : main_runs) {
    SCOPED_TRACE(args[0]);
    const ProcRun r = run(ZUT_CLI, args);
    EXPECT_EQ(r.code, 1) << r.out;
    // One line, the reason: no balance, no coin, no tip.
    EXPECT_TRUE(r.out.starts_with("error: server is on another chain (genesis ")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  }

  // A payment to the other network's address: the reason, before any coin is chosen or signed.
  const std::string dev_file = wallet("dev");
  const std::string funded = new_address(dev_file, "p2wpkh");
  net.call("devnet.fund", {funded, 2});
  const json before = snapshot(net, {funded, twin});
  auto bytes = [&] {
    std::ifstream in(dev_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string dev_bytes = bytes();
  const ProcRun cross = devnet_cli({"send", dev_file, net.hostport(), "--to", main_first, "--amount", "1"});
  EXPECT_EQ(cross.code, 1);
  EXPECT_EQ(cross.out, "error: Unknown address format: " + main_first + "\n");
  EXPECT_EQ(bytes(), dev_bytes) << "the refused payment changed the file";
  EXPECT_EQ(snapshot(net, {funded, twin}), before);
}

TEST(FakeElectrumServer, BroadcastOfAWitnessTransactionAnswersItsTxid) {
  zut::test::FakeElectrumServer server;
  zut::test::serve_scenario(server, json::object());
  zut::Transaction tx;
  tx.add_input(zut::TxInput(std::string(64, 'a'), 0));
  tx.add_output(zut::TxOutput(zut::COIN, zut::Bytes(22, 0)));
  tx.witnesses[0] = {zut::Bytes(71, 1), zut::Bytes(33, 2)};
  json r = cli_ok({"server-call", "127.0.0.1:" + std::to_string(server.port()), "blockchain.transaction.broadcast",
                   json::array({tx.hex()}).dump()});
  EXPECT_EQ(r["result"], tx.txid());
  EXPECT_NE(tx.txid(), tx.wtxid());
}
