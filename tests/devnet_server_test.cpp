// The local network's Electrum server: JSON-RPC 2.0 batches and notifications, checkpoint and
// transaction proofs against the chain's merkle helpers, and the limits of what clients can make
// it hold, over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "devnet/chain.h"
#include "devnet/server.h"

using namespace zut;
using namespace zut::devnet;

namespace {

// Far beyond what a slow, loaded machine needs for anything these tests wait for.
constexpr auto PATIENCE = std::chrono::seconds(300);

std::string display(ByteView internal_order) { return to_hex(Bytes(internal_order.rbegin(), internal_order.rend())); }

Json display_list(const std::vector<Bytes>& hashes) {
  Json out = Json::array();
  for (const auto& h : hashes) out.push_back(display(h));
  return out;
}

// A chain and its server. Without run() the test thread calls them directly; after it they
// belong to the loop thread and on_loop() reaches them.
class Net {
 public:
  explicit Net(int base, ServerLimits limits = {}) : chain(base), server(io, chain, ServerOptions{0, 0, ""}, limits) {}
  ~Net() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  template <class F>
  auto on_loop(F f) {
    std::promise<decltype(f())> done;
    asio::post(io, [&] { done.set_value(f()); });
    return done.get_future().get();
  }
  ServerStats stats() {
    return on_loop([this] { return server.stats(); });
  }
  // Waits for the server's counts to meet `pred`.
  template <class Pred>
  bool wait_for(Pred pred) {
    for (auto end = std::chrono::steady_clock::now() + PATIENCE; std::chrono::steady_clock::now() < end;) {
      if (pred(stats())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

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
  std::thread thread;
};

// One client connection, lines in and out. A small receive buffer makes a client that does not
// read show in the server's backlog at once rather than in the kernel's buffers.
class Client {
 public:
  explicit Client(uint16_t port, int receive_buffer = 0) {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer) setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Client() { close(_fd); }
  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool send_request(const Json& request) { return send(request.dump() + "\n"); }
  // The next line; nothing at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = _buf.find('\n'); nl != std::string::npos) {
        std::string l = _buf.substr(0, nl);
        _buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count())) != 1) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      _buf.append(chunk, static_cast<size_t>(n));
    }
  }
  Json next() {
    auto l = line();
    return l ? Json::parse(*l) : Json();
  }
  // The next reply, skipping notifications.
  Json reply() {
    for (Json m = next();; m = next())
      if (!m.is_object() || !m.contains("method")) return m;
  }
  // Reads to the end of the stream; false if the server keeps it open past PATIENCE.
  bool closed_by_server() {
    for (;;) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count())) != 1) return false;
      char chunk[65536];
      ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n <= 0) return true;
      _buf.append(chunk, static_cast<size_t>(n));
    }
  }
  const std::string& unread() const { return _buf; }

 private:
  int _fd;
  std::string _buf;
};

Json ping(int id) { return {{"id", id}, {"method", "server.ping"}}; }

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

// The state file is written as a wallet file is: mode 0600, renamed into place. What cannot be
// written is refused in one text, a folder other users can write in words of its own.
TEST(DevnetServerState, WrittenPrivatelyOrRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zut-devnet-state-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  asio::io_context io;
  Chain chain(5);
  const std::string file = (dir / "chain.json").string();
  Server(io, chain, ServerOptions{0, 0, file}).save_state();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(), chain.to_state().dump());

  const std::string missing = (dir / "missing" / "chain.json").string();
  const std::string open = (dir / "open" / "chain.json").string();
  for (const auto& [path, refusal] :
       {std::pair{missing, "Cannot write the state file " + missing},
        std::pair{open, "Cannot write the state file: " + open + ": its folder " + (dir / "open").string() +
                            " can be written by other users"}}) {
    SCOPED_TRACE(path);
    try {
      Server(io, chain, ServerOptions{0, 0, path}).save_state();
      ADD_FAILURE() << "written";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), refusal);
    }
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "open"), fs::directory_iterator()), 0);  // no temporary left
  fs::remove_all(dir);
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

// ---- Limits ----------------------------------------------------------------------------------

TEST(DevnetServerLimits, ConnectionsPastTheLimitAreClosedAndTheOthersServed) {
  Net net(10);
  net.run();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(net.server.port()));
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    if (i < 64) {
      ASSERT_TRUE(clients[i]->send_request(ping(i)));
      EXPECT_EQ(clients[i]->reply()["id"], i);
    } else {
      ASSERT_TRUE(clients[i]->closed_by_server());
      EXPECT_NE(clients[i]->unread().find("too many connections (at most 64)"), std::string::npos);
    }
  }
  // Room again once some leave.
  clients.erase(clients.begin(), clients.begin() + 10);
  ASSERT_TRUE(net.wait_for([](const ServerStats& s) { return s.connections == 54; }));
  for (int i = 0; i < 10; ++i) {
    Client c(net.server.port());
    ASSERT_TRUE(c.send_request(ping(i)));
    EXPECT_EQ(c.reply()["id"], i);
  }
  ASSERT_TRUE(clients[0]->send_request(ping(7)));
  EXPECT_EQ(clients[0]->reply()["id"], 7);
}

// The kernel's buffers take megabytes of a client's unread output first, so a client that does
// not read sends requests of 2,016 headers (320 KB of reply each), one at a time, until the
// server stops reading it. Returns how many it sent; 0 when the server never stopped.
int flood_until_paused(Net& net, Client& c) {
  const size_t before = net.stats().lines;
  for (int n = 1; n <= 200; ++n) {
    if (!c.send_request({{"id", n}, {"method", "blockchain.block.headers"}, {"params", {n % 100, 2016}}})) return 0;
    if (!net.wait_for([&](const ServerStats& s) { return s.paused == 1 || s.lines >= before + n; })) return 0;
    if (net.stats().paused == 1) return n;
  }
  return 0;
}

TEST(DevnetServerLimits, AClientThatDoesNotReadIsPausedAndLosesNothing) {
  ServerLimits limits;
  limits.output_pause = 64 * 1024;
  Net net(3000, limits);
  net.run();
  Client slow(net.server.port(), 4096);
  const int sent = flood_until_paused(net, slow);
  ASSERT_GT(sent, 0);
  // The bound, and the one reply that passed it.
  EXPECT_LE(net.stats().largest_output, limits.output_pause + 2016 * 160 + 1000);

  Client other(net.server.port());
  ASSERT_TRUE(other.send_request(ping(1)));
  EXPECT_EQ(other.reply()["id"], 1);

  for (int n = 1; n <= sent; ++n) {
    Json r = slow.reply();
    ASSERT_EQ(r["id"], n);
    ASSERT_EQ(r["result"]["count"], 2016);
  }
  EXPECT_TRUE(net.wait_for([](const ServerStats& s) { return s.paused == 0 && s.largest_output == 0; }));
}

TEST(DevnetServerLimits, NotificationsPastTheHardBoundCloseTheConnection) {
  ServerLimits limits;
  limits.output_pause = 16 * 1024;
  limits.output_drop = 1024 * 1024;
  Net net(3000, limits);
  net.run();
  Client slow(net.server.port(), 4096);
  ASSERT_TRUE(slow.send_request({{"id", 0}, {"method", "blockchain.headers.subscribe"}}));
  ASSERT_GT(flood_until_paused(net, slow), 0);

  // Blocks until the header notifications (some 250 bytes each) pass the hard bound: some 13,000
  // here, as the kernel still takes megabytes of them; the count allows for one that takes more.
  Client other(net.server.port());
  ASSERT_TRUE(net.wait_for([](const ServerStats& s) { return s.connections == 2; }));
  int mined = 0;
  for (ServerStats s = net.stats(); s.connections == 2 && mined < 200'000; s = net.stats(), ++mined) {
    ASSERT_LE(s.largest_output, limits.output_drop);
    net.on_loop([&] { return net.call("devnet.mine", {1}); });
  }
  ASSERT_EQ(net.stats().connections, 1u) << "still open after " << mined << " blocks";
  EXPECT_TRUE(slow.closed_by_server());
  ASSERT_TRUE(other.send_request(ping(1)));
  EXPECT_EQ(other.reply()["id"], 1);
}

TEST(DevnetServerLimits, ALineWithoutEndIsRefusedAndOthersServed) {
  Net net(10);
  net.run();
  Client endless(net.server.port());
  const std::string chunk(1024 * 1024, 'x');
  size_t sent = 0;
  // The kernel's buffers may take what follows the limit before the server closes.
  while (sent < 40 * chunk.size() && endless.send(chunk)) sent += chunk.size();
  ASSERT_TRUE(endless.closed_by_server());
  // The error line, when the reset left it to be read.
  if (!endless.unread().empty()) {
    EXPECT_NE(endless.unread().find("request line longer than 16,777,216 bytes"), std::string::npos);
  }
  EXPECT_TRUE(net.wait_for([](const ServerStats& s) { return s.connections == 0 && s.read_buffers == 0; }));

  Client next(net.server.port());
  ASSERT_TRUE(next.send_request(ping(1)));
  EXPECT_EQ(next.reply()["id"], 1);
}

TEST(DevnetServerLimits, ReadBuffersTogetherAreBoundedAndTheLargestGoes) {
  ServerLimits limits;
  limits.request_line = 1024 * 1024;
  limits.read_buffers = 2 * 1024 * 1024;  // one line at the limit, and its buffer growing
  Net net(10, limits);
  net.run();
  Client big(net.server.port()), small(net.server.port());
  ASSERT_TRUE(big.send(std::string(900 * 1024, ' ')));
  ASSERT_TRUE(net.wait_for([](const ServerStats& s) { return s.read_buffers >= 900 * 1024; }));
  // A request after 600 KiB of blanks: the two lines together pass the bound, the longer goes.
  ASSERT_TRUE(small.send(std::string(600 * 1024, ' ')));
  ASSERT_TRUE(big.closed_by_server());
  EXPECT_NE(big.unread().find("read buffers are full"), std::string::npos) << big.unread();
  ASSERT_TRUE(small.send_request(ping(7)));
  EXPECT_EQ(small.reply()["id"], 7);
  EXPECT_LE(net.stats().read_buffers, limits.read_buffers);
  // A line that ends within the limit is served, however long.
  Client other(net.server.port());
  ASSERT_TRUE(other.send(std::string(1000 * 1024, ' ') + ping(8).dump() + "\n"));
  EXPECT_EQ(other.reply()["id"], 8);
}

TEST(DevnetServerLimits, SubscriptionsPerConnectionAndInAll) {
  ServerLimits limits;
  limits.subscriptions = 3;
  limits.all_subscriptions = 5;
  Net net(10, limits);
  net.run();
  auto subscribe = [](Client& c, int n) {
    EXPECT_TRUE(c.send_request(
        {{"id", n}, {"method", "blockchain.scripthash.subscribe"}, {"params", {to_hex(sha256(Bytes{uint8_t(n)}))}}}));
    Json r = c.reply();
    return r.contains("error") ? r["error"]["message"].get<std::string>() : std::string("ok");
  };
  Client a(net.server.port()), b(net.server.port());
  for (int n : {1, 2, 3}) EXPECT_EQ(subscribe(a, n), "ok");
  EXPECT_EQ(subscribe(a, 4), "Too many subscriptions on this connection (at most 3)");
  EXPECT_EQ(subscribe(a, 2), "ok");  // again: nothing new
  for (int n : {1, 2}) EXPECT_EQ(subscribe(b, n), "ok");
  EXPECT_EQ(subscribe(b, 3), "Too many subscriptions on this server (at most 5)");
  ASSERT_TRUE(a.send_request(
      {{"id", 9}, {"method", "blockchain.scripthash.unsubscribe"}, {"params", {to_hex(sha256(Bytes{uint8_t(1)}))}}}));
  EXPECT_EQ(a.reply()["result"], true);
  EXPECT_EQ(subscribe(b, 3), "ok");
  EXPECT_EQ(net.stats().subscriptions, 5u);
}

// Protocol 1.4's negotiation: once per connection, and a client whose versions leave out 1.4 is
// told so and let go.
TEST(DevnetServerRpc, ServerVersionIsNegotiatedOnce) {
  Net net(10);
  net.run();
  auto version = [](Client& c, const Json& asked) {
    Json request = {{"id", 1}, {"method", "server.version"}, {"params", {"test"}}};
    if (!asked.is_null()) request["params"].push_back(asked);
    EXPECT_TRUE(c.send_request(request));
    const Json r = c.reply();
    return r.contains("error") ? r["error"]["message"].get<std::string>() : r["result"].dump();
  };
  const struct {
    Json asked;
    std::string answer;
  } cases[] = {
      {nullptr, R"(["zut-devnet 1.0","1.4"])"},
      {"1.4", R"(["zut-devnet 1.0","1.4"])"},
      {"1.4.0", R"(["zut-devnet 1.0","1.4"])"},
      {Json::array({"1.2", "1.5"}), R"(["zut-devnet 1.0","1.4"])"},
      {"1.2", "unsupported protocol version: 1.2"},
      {Json::array({"1.0", "1.1"}), R"(unsupported protocol version: ["1.0","1.1"])"},
      {Json::array({"1.5", "1.2"}), R"(unsupported protocol version: ["1.5","1.2"])"},
      {"x\u001b", "unsupported protocol version: x\\u001b"},
      {42, "unsupported protocol version: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.dump());
    Client client(net.server.port());
    EXPECT_EQ(version(client, c.asked), c.answer);
    if (c.answer.starts_with("unsupported")) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      EXPECT_EQ(version(client, "1.4"), "server.version already sent");
      ASSERT_TRUE(client.send_request(ping(2)));
      EXPECT_EQ(client.reply()["id"], 2);  // the connection goes on
    }
  }
}

// A batch of up to the bound of small requests runs, however many times its text their parsed
// form takes.
TEST(DevnetServerRpc, ABatchOfAThousandSmallRequestsRuns) {
  Net net(1000);
  for (const char* method : {"blockchain.block.header", "server.ping"}) {
    SCOPED_TRACE(method);
    Json batch = Json::array();
    for (int i = 0; i < 1000; ++i)
      batch.push_back({{"id", i}, {"method", method}, {"params", method[0] == 'b' ? Json::array({i}) : Json::array()}});
    const Json replies = Json::parse(*net.server.handle_line(batch.dump()));
    ASSERT_EQ(replies.size(), 1000u);
    for (const Json& r : replies) ASSERT_TRUE(r.contains("result")) << r.dump();
  }
}

// Connections that send nothing do not hold their places: past the idle limit they are closed
// with a reason, and the places are there for others.
TEST(DevnetServerLimits, IdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.connections = 2;
  // Short, yet ten times what a loaded machine takes to read the request a new client sends at once.
  limits.idle = std::chrono::milliseconds(3000);
  Net net(10, limits);
  net.run();
  Client a(net.server.port()), b(net.server.port());
  ASSERT_TRUE(a.closed_by_server());
  ASSERT_TRUE(b.closed_by_server());
  EXPECT_NE(a.unread().find("no request for 3 s; closing"), std::string::npos) << a.unread();
  ASSERT_TRUE(net.wait_for([](const ServerStats& s) { return s.connections == 0; }));
  Client c(net.server.port());
  ASSERT_TRUE(c.send_request(ping(3)));
  EXPECT_EQ(c.reply()["id"], 3);
}

// Clients that do not read hold at most the bound of all output together: the one holding the
// most goes first, and the others are served.
TEST(DevnetServerLimits, OutputOfAllConnectionsTogetherIsBounded) {
  ServerLimits limits;
  limits.output_pause = 16 * 1024;
  limits.output_drop = 1024 * 1024;
  limits.all_output = 256 * 1024;
  Net net(3000, limits);
  net.run();
  Client slow_a(net.server.port(), 4096), slow_b(net.server.port(), 4096);
  for (Client* c : {&slow_a, &slow_b})
    ASSERT_TRUE(c->send_request({{"id", 0}, {"method", "blockchain.headers.subscribe"}}));
  Client other(net.server.port());
  ASSERT_TRUE(net.wait_for([](const ServerStats& s) { return s.connections == 3; }));
  int mined = 0;
  for (; net.stats().connections == 3 && mined < 200'000; ++mined) {
    net.on_loop([&] { return net.call("devnet.mine", {1}); });
    ASSERT_LE(net.stats().largest_output, limits.all_output);
  }
  ASSERT_EQ(net.stats().connections, 2u) << "all still open after " << mined << " blocks";
  ASSERT_TRUE(other.send_request(ping(1)));
  EXPECT_EQ(other.reply()["id"], 1);
}

}  // namespace
