#include "devnet/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "core/crypto.h"
#include "core/network.h"

namespace zut::devnet {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Long enough for a transaction with hundreds of post-quantum inputs in hex.
constexpr size_t MAX_REQUEST_LINE = 32 * 1024 * 1024;
constexpr const char* SERVER_NAME = "zut-devnet 1.0";

struct RpcError {
  int code;
  std::string message;
};

RpcError bad_params(const std::string& what) { return {-32602, "invalid params: " + what}; }

const Json& arg(const Json& params, size_t i) {
  static const Json NONE;
  return params.is_array() && params.size() > i ? params[i] : NONE;
}

std::string text_arg(const Json& params, size_t i, const char* name) {
  const Json& v = arg(params, i);
  if (!v.is_string()) throw bad_params(std::string(name) + " must be text");
  return v.get<std::string>();
}

int64_t int_arg(const Json& params, size_t i, const char* name, int64_t fallback, int64_t lo, int64_t hi) {
  const Json& v = arg(params, i);
  if (v.is_null()) return fallback;
  if (!v.is_number_integer()) throw bad_params(std::string(name) + " must be a whole number");
  const int64_t n = v.get<int64_t>();
  if (n < lo || n > hi)
    throw bad_params(std::string(name) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

std::string scripthash_arg(const Json& params) {
  std::string sh = text_arg(params, 0, "scripthash");
  if (!is_hex(sh, 64)) throw bad_params("scripthash must be 64 hex digits");
  return sh;
}

// Coins as a JSON number or decimal text, in base units; refuses what is not a positive amount.
int64_t coins_arg(const Json& v) {
  const auto refuse = [] { return bad_params("coins must be a positive amount up to 21,000,000"); };
  if (v.is_string()) {
    auto units = parse_amount(v.get<std::string>());
    if (!units || *units <= 0 || *units > MAX_MONEY) throw refuse();
    return *units;
  }
  // A JSON number of coins: this is the devnet's own faucet, not a payment.
  if (!v.is_number()) throw refuse();
  const double coins = v.get<double>();
  if (!std::isfinite(coins) || coins <= 0 || coins > static_cast<double>(MAX_MONEY / COIN)) throw refuse();
  return std::llround(coins * static_cast<double>(COIN));
}

Bytes address_arg(const std::string& address) {
  try {
    return address_to_script(address, ZUT_DEVNET);
  } catch (const InvalidValue& e) {
    throw RpcError{-32602, e.what()};
  }
}

}  // namespace

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::string in, out, sending;
  bool writing = false;
  bool closed = false;
  bool headers = false;
  std::map<std::string, Json> subscriptions;  // scripthash -> last status sent

  void write(std::string bytes) {
    if (closed) return;
    out += bytes;
    if (!writing) {
      writing = true;
      asio::co_spawn(sock.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->out.empty() && !self->closed) {
      std::swap(self->out, self->sending);
      auto [ec, n] = co_await asio::async_write(self->sock, asio::buffer(self->sending), use_tuple);
      self->sending.clear();
      if (ec) {
        self->close();
        break;
      }
    }
    self->out.clear();
    self->writing = false;
  }
};

struct Server::Impl {
  Impl(asio::io_context& io_, Chain& chain_, ServerOptions opt_)
      : io(io_), chain(chain_), opt(std::move(opt_)), acceptor(io_) {}

  asio::io_context& io;
  Chain& chain;
  ServerOptions opt;
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<Session>> sessions;

  Json tip_header() const { return {{"height", chain.tip()}, {"hex", to_hex(chain.header(chain.tip()))}}; }

  Json call(Session* s, const std::string& method, const Json& params, bool& changed);
  void publish();
  void save_state() const;
  Json handle(Session* s, const Json& request);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> read_loop(std::shared_ptr<Session> s);
  asio::awaitable<void> block_timer();
};

Json Server::Impl::call(Session* s, const std::string& m, const Json& p, bool& changed) {
  if (m == "server.version") return Json::array({SERVER_NAME, "1.4"});
  if (m == "server.features")
    return {{"genesis_hash", ZUT_DEVNET.genesis},
            {"hosts", Json::object()},
            {"protocol_min", "1.4"},
            {"protocol_max", "1.4"},
            {"server_version", SERVER_NAME},
            {"hash_function", "sha256"},
            {"pruning", nullptr}};
  if (m == "server.ping") return nullptr;
  if (m == "server.banner") return "ZUT local network (zut-devnet)";
  if (m == "server.donation_address") return "";
  if (m == "server.peers.subscribe") return Json::array();
  if (m == "blockchain.relayfee") return 0.00001;
  if (m == "blockchain.estimatefee") return 0.001;
  if (m == "mempool.get_fee_histogram") return Json::array();
  if (m == "blockchain.headers.subscribe") {
    if (s) s->headers = true;
    return tip_header();
  }
  if (m == "blockchain.block.header") {
    return to_hex(chain.header(static_cast<int>(int_arg(p, 0, "height", -1, 0, chain.tip()))));
  }
  if (m == "blockchain.block.headers") {
    const int start = static_cast<int>(int_arg(p, 0, "start height", -1, 0, chain.tip()));
    const int count = static_cast<int>(int_arg(p, 1, "count", -1, 0, 2016));
    std::string hex;
    int n = 0;
    for (int h = start; h <= chain.tip() && n < count; ++h, ++n) hex += to_hex(chain.header(h));
    return {{"count", n}, {"hex", hex}, {"max", 2016}};
  }
  if (m == "blockchain.scripthash.get_balance") return chain.balance(scripthash_arg(p));
  if (m == "blockchain.scripthash.listunspent") return chain.listunspent(scripthash_arg(p));
  if (m == "blockchain.scripthash.get_history") return chain.history(scripthash_arg(p));
  if (m == "blockchain.scripthash.get_mempool") {
    Json out = Json::array();
    for (const auto& row : chain.history(scripthash_arg(p)))
      if (row["height"].get<int>() <= 0) out.push_back(row);
    return out;
  }
  if (m == "blockchain.scripthash.subscribe") {
    const std::string sh = scripthash_arg(p);
    Json status = chain.status(sh);
    if (s) s->subscriptions[sh] = status;
    return status;
  }
  if (m == "blockchain.scripthash.unsubscribe") {
    const std::string sh = scripthash_arg(p);
    return s ? s->subscriptions.erase(sh) > 0 : false;
  }
  if (m == "blockchain.transaction.get") {
    const std::string txid = text_arg(p, 0, "txid");
    if (!is_hex(txid, 64)) throw bad_params("txid must be 64 hex digits");
    const Json& v = arg(p, 1);
    if (!v.is_null() && !v.is_boolean()) throw bad_params("verbose must be true or false");
    auto tx = chain.transaction(txid, v.is_boolean() && v.get<bool>());
    if (!tx) throw RpcError{2, "No such mempool or blockchain transaction"};
    return *tx;
  }
  if (m == "blockchain.transaction.broadcast") {
    const std::string hex = text_arg(p, 0, "raw transaction");
    if (hex.empty() || hex.size() % 2 != 0 || !is_hex(hex, hex.size()))
      throw RpcError{-22, "TX decode failed (not hex)"};
    try {
      std::string txid = chain.accept(from_hex(hex));
      changed = true;
      return txid;
    } catch (const Refusal& r) {
      throw RpcError{r.code, r.what()};
    }
  }
  if (m == "devnet.mine") {
    const int n = static_cast<int>(int_arg(p, 0, "block count", 1, 1, 1000));
    Bytes script;
    if (!arg(p, 1).is_null()) script = address_arg(text_arg(p, 1, "address"));
    changed = true;
    return chain.mine(n, script);
  }
  if (m == "devnet.fund") {
    Bytes script = address_arg(text_arg(p, 0, "address"));
    const int64_t value = coins_arg(arg(p, 1));
    try {
      auto [txid, vout] = chain.fund(script, value);
      changed = true;
      return {{"txid", txid}, {"vout", vout}, {"value", value}, {"height", chain.tip()}};
    } catch (const InvalidValue& e) {
      throw RpcError{-32603, e.what()};
    }
  }
  if (m == "devnet.reorg") {
    const int mined = chain.tip() - chain.base_height();
    if (mined < 1) throw RpcError{-32603, "No mined blocks to drop"};
    const int depth = static_cast<int>(int_arg(p, 0, "depth", 1, 1, mined));
    changed = true;
    return chain.reorg(depth);
  }
  throw RpcError{-32601, "unknown method " + m};
}

Json Server::Impl::handle(Session* s, const Json& request) {
  Json reply = {{"jsonrpc", "2.0"}, {"id", nullptr}};
  if (!request.is_object()) {
    reply["error"] = {{"code", -32600}, {"message", "invalid request"}};
    return reply;
  }
  if (auto id = request.find("id"); id != request.end()) reply["id"] = *id;
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) {
    reply["error"] = {{"code", -32600}, {"message", "invalid request: no method"}};
    return reply;
  }
  Json params = Json::array();
  if (auto p = request.find("params"); p != request.end() && !p->is_null()) params = *p;
  bool changed = false;
  try {
    if (!params.is_array()) throw bad_params("params must be an array");
    reply["result"] = call(s, method->get<std::string>(), params, changed);
  } catch (const RpcError& e) {
    reply["error"] = {{"code", e.code}, {"message", e.message}};
  } catch (const std::exception& e) {
    reply["error"] = {{"code", -32603}, {"message", e.what()}};
  }
  if (changed) {
    // After the reply is on its way: notifications and the state file.
    asio::post(io, [this] { publish(); });
  }
  return reply;
}

// Tells every session what changed: the new tip to header subscribers, the new status of each
// subscribed scripthash whose history changed. Then the state goes to disk.
void Server::Impl::publish() {
  const bool tip_moved = chain.take_tip_changed();
  const std::set<std::string> touched = chain.take_touched();
  if (tip_moved) {
    const std::string line =
        Json{{"jsonrpc", "2.0"}, {"method", "blockchain.headers.subscribe"}, {"params", Json::array({tip_header()})}}
            .dump() +
        "\n";
    for (const auto& s : sessions)
      if (s->headers) s->write(line);
  }
  std::map<std::string, Json> statuses;
  for (const auto& s : sessions) {
    for (auto& [sh, last] : s->subscriptions) {
      if (!touched.count(sh)) continue;
      auto it = statuses.find(sh);
      if (it == statuses.end()) it = statuses.emplace(sh, chain.status(sh)).first;
      if (it->second == last) continue;
      last = it->second;
      s->write(
          Json{{"jsonrpc", "2.0"}, {"method", "blockchain.scripthash.subscribe"}, {"params", Json::array({sh, last})}}
              .dump() +
          "\n");
    }
  }
  try {
    save_state();
  } catch (const std::exception& e) {
    std::cerr << "zut-devnet: " << e.what() << std::endl;
  }
}

void Server::Impl::save_state() const {
  if (opt.state_file.empty()) return;
  const std::string tmp = opt.state_file + ".tmp";
  const std::string text = chain.to_state().dump();
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw InvalidValue("Cannot write the state file " + tmp);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
                  ::fsync(fileno(f)) == 0;
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), opt.state_file.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw InvalidValue("Cannot write the state file " + opt.state_file);
  }
}

asio::awaitable<void> Server::Impl::read_loop(std::shared_ptr<Session> s) {
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s->sock, asio::dynamic_buffer(s->in, MAX_REQUEST_LINE), '\n',
                                                   use_tuple);
    if (ec) break;
    std::string line = s->in.substr(0, n - 1);
    s->in.erase(0, n);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::optional<Json> req;
    try {
      req = proto::parse_json(line);
    } catch (const InvalidValue&) {
    }
    if (!req) {
      s->write(
          Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "parse error"}}}}.dump() +
          "\n");
      continue;
    }
    s->write(handle(s.get(), *req).dump() + "\n");
  }
  s->close();
  sessions.erase(s);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    std::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(sock));
    sessions.insert(s);
    asio::co_spawn(io, read_loop(s), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::block_timer() {
  asio::steady_timer t(io);
  for (;;) {
    t.expires_after(std::chrono::seconds(opt.block_interval));
    auto [ec] = co_await t.async_wait(use_tuple);
    if (ec) co_return;
    chain.mine(1);
    publish();
  }
}

Server::Server(asio::io_context& io, Chain& chain, ServerOptions options)
    : _impl(std::make_unique<Impl>(io, chain, std::move(options))) {
  Impl& m = *_impl;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), m.opt.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  asio::co_spawn(io, m.accept_loop(), asio::detached);
  if (m.opt.block_interval > 0) asio::co_spawn(io, m.block_timer(), asio::detached);
}

Server::~Server() = default;

uint16_t Server::port() const { return _impl->acceptor.local_endpoint().port(); }

Json Server::handle_request(const Json& request) { return _impl->handle(nullptr, request); }

void Server::save_state() const { _impl->save_state(); }

Chain load_state(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw InvalidValue("Cannot read the state file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    auto parsed = proto::parse_json(ss.str());
    if (!parsed) throw InvalidValue("not JSON");
    return Chain::from_state(*parsed);
  } catch (const InvalidValue& e) {
    throw InvalidValue("Bad state file " + path + ": " + e.what());
  }
}

}  // namespace zut::devnet
