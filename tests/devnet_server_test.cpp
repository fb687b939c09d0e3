// The local network's Electrum server: JSON-RPC 2.0 batches and notifications, checkpoint and
// transaction proofs against the chain's merkle helpers.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.h"
#include "devnet/chain.h"
#include "devnet/server.h"

using namespace zut;
using namespace zut::devnet;

namespace {

std::string display(ByteView internal_order) { return to_hex(Bytes(internal_order.rbegin(), internal_order.rend())); }

Json display_list(const std::vector<Bytes>& hashes) {
  Json out = Json::array();
  for (const auto& h : hashes) out.push_back(display(h));
  return out;
}

// A chain and its server, called directly by the test thread (the loop does not run).
class Net {
 public:
  explicit Net(int base, ServerLimits limits = {}) : chain(base), server(io, chain, ServerOptions{0, 0, ""}, limits) {}
  Json call(const std::string& method, Json params) {
    return server.handle_request({{"id", 1}, {"method", method}, {"params", std::move(params)}});
  }
  Json result(const std::string& method, Json params) {
    Json r = call(method, std::move(params));
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    return r["result"];
  }
  // A block of n + 1 transactions: n payments from the faucet, taken back by a reorganisation and
  // mined together behind a coinbase. Returns the block's height.
  int block_of(int payments) {
    for (int i = 0; i < payments; ++i) chain.fund(Chain::faucet_script(), COIN);
    if (payments) chain.reorg(payments);
    return chain.mine(1);
  }

  Chain chain;
  asio::io_context io;
  Server server;
};

// ---- JSON-RPC 2.0 ----------------------------------------------------------------------------

// A reply line as [id, error code or 0], a batch's as a list of those; "none" for no reply.
std::string summary(const std::optional<std::string>& line) {
  if (!line) return "none";
  auto one = [](const Json& r) { return Json::array({r["id"], r.contains("error") ? r["error"]["code"] : Json(0)}); };
  Json j = Json::parse(*line);
  if (!j.is_array()) return one(j).dump();
  Json out = Json::array();
  for (const auto& r : j) out.push_back(one(r));
  return out.dump();
}

TEST(DevnetServerRpc, RequestsBatchesAndNotifications) {
  Net net(10);
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const struct {
    std::string line, expected;
  } cases[] = {
      {R"({"id":1,"method":"server.ping"})", "[1,0]"},
      {R"({"id":null,"method":"server.ping"})", "[null,0]"},
      {R"({"method":"server.ping"})", "none"},
      {R"({"method":"nope"})", "none"},  // a notification's failure is not answered either
      {R"({"id":"x","method":"nope"})", R"(["x",-32601])"},
      {R"({"id":[1],"method":"server.ping"})", "[null,-32600]"},
      {R"({"id":2})", "[2,-32600]"},
      {"5", "[null,-32600]"},
      {"{\"id\":3,", "[null,-32700]"},
      {deep, "[null,-32700]"},
      {"   \r", "none"},
      {"[]", "[null,-32600]"},
      {R"([{"method":"server.ping"},{"jsonrpc":"2.0","method":"server.ping","params":[]}])", "none"},
      {R"([1,[2],{"foo":1},{"id":3,"method":"server.ping"},{"method":"server.ping"},{"id":"x","method":"nope"},)"
       R"({"id":4,"method":"server.ping","params":[1]},{"id":{},"method":"server.ping"},[[[]]]])",
       R"([[null,-32600],[null,-32600],[null,-32600],[3,0],["x",-32601],[4,-32602],[null,-32600],[null,-32600]])"},
      // Parameters by name, as well as by position.
      {R"({"id":5,"method":"blockchain.block.header","params":{"height":3,"cp_height":5}})", "[5,0]"},
      {R"({"id":6,"method":"blockchain.block.header","params":{"height":3,"checkpoint":5}})", "[6,-32602]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_EQ(summary(net.server.handle_line(c.line)), c.expected);
  }

  // Notifications run, alone or in a batch; a batch past the limit runs nothing.
  EXPECT_EQ(net.server.handle_line(R"({"method":"devnet.mine","params":[2]})"), std::nullopt);
  EXPECT_EQ(net.chain.tip(), 12);
  EXPECT_EQ(summary(net.server.handle_line(R"([{"method":"devnet.mine"},{"id":9,"method":"devnet.mine"}])")),
            "[[9,0]]");
  EXPECT_EQ(net.chain.tip(), 14);
  Json big = Json::array();
  for (int i = 0; i < 1001; ++i) big.push_back({{"method", "devnet.mine"}});
  auto refused = net.server.handle_line(big.dump());
  EXPECT_EQ(summary(refused), "[null,-32600]");
  EXPECT_NE(refused->find("1,001 requests"), std::string::npos) << *refused;
  EXPECT_EQ(net.chain.tip(), 14);
}

TEST(DevnetServerRpc, ABatchStopsRunningRequestsOnceItsRepliesPassTheBound) {
  ServerLimits limits;
  limits.batch_reply = 2000;  // a few replies of a header with its proof
  Net net(30, limits);
  Json batch = Json::array();
  for (int i = 0; i < 20; ++i) batch.push_back({{"id", i}, {"method", "blockchain.block.header"}, {"params", {i, 30}}});
  batch.push_back({{"method", "devnet.mine"}});  // a notification still runs
  Json replies = Json::parse(*net.server.handle_line(batch.dump()));
  ASSERT_EQ(replies.size(), 20u);
  size_t answered = 0, bytes = 1;
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["id"], i);
    if (replies[i].contains("result")) {
      EXPECT_EQ(answered, i) << "a request ran after one was refused";
      EXPECT_LE(bytes, limits.batch_reply) << "a request ran after the bound was passed";
      ++answered;
      bytes += (i ? 1 : 0) + replies[i].dump().size();
    } else {
      EXPECT_EQ(replies[i]["error"]["code"], -32600);
    }
  }
  EXPECT_GT(answered, 0u);
  EXPECT_LT(answered, 20u);
  EXPECT_EQ(net.chain.tip(), 31);
}

// ---- Proofs ----------------------------------------------------------------------------------

// The hashes of the chain's headers, internal order: the leaves of the checkpoint tree.
std::vector<Bytes> header_hashes(const Chain& chain, int last) {
  std::vector<Bytes> out;
  for (int h = 0; h <= last; ++h) out.push_back(dsha256(chain.header(h)));
  return out;
}

// Every header against every checkpoint above it, compared with the chain's merkle helpers.
void expect_checkpoints_match(Net& net) {
  const int tip = net.chain.tip();
  const std::vector<Bytes> all = header_hashes(net.chain, tip);
  for (int cp = 1; cp <= tip; ++cp) {
    const std::vector<Bytes> leaves(all.begin(), all.begin() + cp + 1);
    const std::string root = display(merkle_root(leaves));
    for (int h = 0; h <= cp; ++h) {
      SCOPED_TRACE("header " + std::to_string(h) + " cp_height " + std::to_string(cp));
      Json r = net.result("blockchain.block.header", {h, cp});
      ASSERT_EQ(r["header"], to_hex(net.chain.header(h)));
      ASSERT_EQ(r["root"], root);
      ASSERT_EQ(r["branch"], display_list(merkle_branch(leaves, static_cast<size_t>(h))));
    }
  }
}

TEST(DevnetServerProofs, CheckpointsFollowTheChainThroughAReorganisation) {
  Net net(30);  // the faucet's coin matures at 30
  net.block_of(2);
  net.chain.mine(4);
  expect_checkpoints_match(net);

  // The same height with other blocks: no proof may come from the tree of the old ones.
  net.chain.reorg(3);
  net.chain.mine(3, Bytes{0x51});
  expect_checkpoints_match(net);
  net.chain.reorg(2);  // shorter
  expect_checkpoints_match(net);

  // blockchain.block.headers: the proof is that of the last header returned.
  const int tip = net.chain.tip();
  Json r = net.result("blockchain.block.headers", {10, 100, tip});
  EXPECT_EQ(r["count"], tip - 9);
  EXPECT_EQ(r["max"], 2016);
  EXPECT_EQ(r["root"], net.result("blockchain.block.header", {tip, tip})["root"]);
  EXPECT_EQ(r["branch"], net.result("blockchain.block.header", {tip, tip})["branch"]);
  r = net.result("blockchain.block.headers", {2, 3, 8});
  EXPECT_EQ(r["hex"].get<std::string>().size(), 3 * 160u);
  EXPECT_EQ(r["branch"], net.result("blockchain.block.header", {4, 8})["branch"]);
  // cp_height 0: no proof; no headers: no proof either.
  EXPECT_EQ(net.result("blockchain.block.header", {4, 0}), to_hex(net.chain.header(4)));
  EXPECT_FALSE(net.result("blockchain.block.headers", {2, 3, 0}).contains("root"));
  EXPECT_FALSE(net.result("blockchain.block.headers", {tip + 1, 3, tip}).contains("root"));
  EXPECT_EQ(net.result("blockchain.block.headers", {0, 5000})["count"], tip + 1);

  const struct {
    std::string method;
    Json params;
    std::string says;
  } bad[] = {
      {"blockchain.block.header", {5, 4}, "cp_height 4 is below the height 5"},
      {"blockchain.block.header", {5, tip + 1}, "is above the tip"},
      {"blockchain.block.header", {5, -1}, "cp_height must not be negative"},
      {"blockchain.block.header", {5, "7"}, "cp_height must be a whole number"},
      {"blockchain.block.header", {5, 18446744073709551615u}, "is above the tip"},
      {"blockchain.block.header", {tip + 1, tip}, "height must be 0 to"},
      {"blockchain.block.header", Json::array(), "height is missing"},
      {"blockchain.block.headers", {0, 10, 8}, "cp_height 8 is below the height 9"},
      {"blockchain.block.headers", {0, 0, tip + 1}, "is above the tip"},
      {"blockchain.block.headers", {0, -1}, "count must be"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    Json e = net.call(c.method, c.params);
    EXPECT_EQ(e["error"]["code"], -32602);
    EXPECT_NE(e["error"]["message"].get<std::string>().find(c.says), std::string::npos) << e.dump();
  }
}

TEST(DevnetServerProofs, TransactionProofsOfEveryPosition) {
  Net net(30);
  for (int payments : {4, 1, 0}) {  // blocks of 5, 2 and 1 transactions
    const int height = net.block_of(payments);
    const std::vector<Bytes> ids = net.chain.block_txids(height);
    ASSERT_EQ(ids.size(), static_cast<size_t>(payments) + 1);
    const Bytes header = net.chain.header(height);
    EXPECT_EQ(merkle_root(ids), Bytes(header.begin() + 36, header.begin() + 68));
    for (size_t pos = 0; pos < ids.size(); ++pos) {  // the coinbase first
      SCOPED_TRACE("block " + std::to_string(height) + " position " + std::to_string(pos));
      const Json branch = display_list(merkle_branch(ids, pos));
      EXPECT_EQ(net.result("blockchain.transaction.id_from_pos", {height, pos}), display(ids[pos]));
      EXPECT_EQ(net.result("blockchain.transaction.id_from_pos", {height, pos, true}),
                (Json{{"tx_hash", display(ids[pos])}, {"merkle", branch}}));
      std::string upper = display(ids[pos]);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      EXPECT_EQ(net.result("blockchain.transaction.get_merkle", {upper, height}),
                (Json{{"block_height", height}, {"merkle", branch}, {"pos", pos}}));
    }
  }

  const int tip = net.chain.tip();
  const std::string mined = display(net.chain.block_txids(tip - 1)[1]);
  const std::string waiting = net.chain.fund(Chain::faucet_script(), COIN).first;
  net.chain.reorg(1);  // back in the mempool
  const struct {
    std::string method;
    Json params;
    int code;
    std::string says;
  } bad[] = {
      {"blockchain.transaction.get_merkle", {std::string(64, 'a'), tip}, 1, "No transaction"},
      {"blockchain.transaction.get_merkle", {waiting, tip}, 1, "is not in a block yet"},
      {"blockchain.transaction.get_merkle", {mined, tip}, 1, "is in block " + std::to_string(tip - 1)},
      {"blockchain.transaction.get_merkle", {mined, tip + 1}, -32602, "height must be 0 to"},
      {"blockchain.transaction.get_merkle", {mined, -1}, -32602, "height must be 0 to"},
      {"blockchain.transaction.get_merkle", {"zz", tip}, -32602, "tx_hash must be 64 hex digits"},
      {"blockchain.transaction.get_merkle", {mined}, -32602, "height is missing"},
      {"blockchain.transaction.id_from_pos", {tip - 1, 2}, 1, "holds 2 transactions, none at position 2"},
      {"blockchain.transaction.id_from_pos", {tip, -1}, -32602, "tx_pos must be"},
      {"blockchain.transaction.id_from_pos", {tip, 0, "yes"}, -32602, "merkle must be true or false"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    Json e = net.call(c.method, c.params);
    EXPECT_EQ(e["error"]["code"], c.code);
    EXPECT_NE(e["error"]["message"].get<std::string>().find(c.says), std::string::npos) << e.dump();
  }
}

}  // namespace
