#include "devnet/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"
#include "core/network.h"
#include "devnet/header_tree.h"

namespace zut::devnet {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* SERVER_NAME = "zut-devnet 1.0";
constexpr int MAX_HEADERS = 2016;
// Bytes read from a socket at a time. A connection holds a read buffer only while it has bytes
// not yet handled, so idle connections cost none.
constexpr size_t READ_CHUNK = 16 * 1024;
// How long a connection closed with an error has to take that error before the socket goes.
constexpr auto CLOSE_GRACE = std::chrono::seconds(10);

// JSON-RPC 2.0's codes, and the code Electrum servers give a well-formed request about something
// that is not so (a transaction not in the block named).
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int BAD_REQUEST = 1;

// Thrown by call and the argument helpers, and turned into the reply's error member by handle. It
// does not derive from std::exception, so it needs its own catch there.
struct RpcError {
  int code;
  std::string message;
};

RpcError bad_params(const std::string& what) { return {INVALID_PARAMS, "invalid params: " + what}; }

// Text from a client is valid UTF-8 once parsed, but a reply must never fail to be written.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json error_reply(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string with_separators(uint64_t n) {
  std::string s = std::to_string(n);
  for (size_t i = s.size(); i > 3; i -= 3) s.insert(i - 3, ",");
  return s;
}

// A missing argument yields a static null, so the returned reference stays valid and callers treat
// "absent" and "null" alike.
const Json& arg(const Json& params, size_t i) {
  static const Json NONE;
  return params.is_array() && params.size() > i ? params[i] : NONE;
}

std::string text_arg(const Json& params, size_t i, const char* name) {
  const Json& v = arg(params, i);
  if (!v.is_string()) throw bad_params(std::string(name) + " must be text");
  return v.get<std::string>();
}

// A whole number; `fallback` when absent (null), an error when absent without one.
int64_t int_arg(const Json& params, size_t i, const char* name, std::optional<int64_t> fallback, int64_t lo,
                int64_t hi) {
  const Json& v = arg(params, i);
  if (v.is_null()) {
    if (!fallback) throw bad_params(std::string(name) + " is missing");
    return *fallback;
  }
  if (!v.is_number_integer()) throw bad_params(std::string(name) + " must be a whole number");
  // Unsigned JSON numbers past int64 are past every bound here.
  const bool huge = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi);
  if (huge || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    throw bad_params(std::string(name) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return v.get<int64_t>();
}

bool bool_arg(const Json& params, size_t i, const char* name) {
  const Json& v = arg(params, i);
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw bad_params(std::string(name) + " must be true or false");
  return v.get<bool>();
}

std::string scripthash_arg(const Json& params) {
  std::string sh = text_arg(params, 0, "scripthash");
  if (!is_hex(sh, 64)) throw bad_params("scripthash must be 64 hex digits");
  return sh;
}

// A txid as the chain keys it (lower-case display order).
std::string txid_arg(const Json& params, size_t i) {
  const std::string txid = text_arg(params, i, "tx_hash");
  if (!is_hex(txid, 64)) throw bad_params("tx_hash must be 64 hex digits");
  return normalize_txid(txid);
}

// Coins as a JSON number or decimal text, in base units; refuses what is not a positive amount.
int64_t coins_arg(const Json& v) {
  const auto refuse = [] { return bad_params("coins must be a positive amount up to 21,000,000"); };
  if (v.is_string()) {
    // Text goes through parse_amount and never through a double, so it is the exact way to name an
    // amount.
    auto units = parse_amount(v.get<std::string>());
    if (!units || *units <= 0 || *units > MAX_MONEY) throw refuse();
    return *units;
  }
  // A JSON number of coins: this is the devnet's own faucet, not a payment.
  if (!v.is_number()) throw refuse();
  const double coins = v.get<double>();
  if (!std::isfinite(coins) || coins <= 0 || coins > static_cast<double>(MAX_MONEY / COIN)) throw refuse();
  // Rounding matters because a decimal fraction is seldom exact in a double: 0.29 * 100 comes to
  // 28.999999999999996, which a plain cast would cut to 28.
  return std::llround(coins * static_cast<double>(COIN));
}

Bytes address_arg(const std::string& address) {
  try {
    return address_to_script(address, ZUT_DEVNET);
  } catch (const InvalidValue& e) {
    throw RpcError{INVALID_PARAMS, e.what()};
  }
}

// A checkpoint height: 0 for none, else at least `height` and at most the tip.
int64_t cp_height_arg(const Json& params, size_t i, int64_t height, int tip) {
  const Json& v = arg(params, i);
  if (v.is_null()) return 0;
  if (!v.is_number_integer()) throw bad_params("cp_height must be a whole number");
  if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(tip) : v.get<int64_t>() > tip)
    throw bad_params("cp_height " + v.dump() + " is above the tip " + std::to_string(tip));
  const int64_t cp = v.get<int64_t>();
  if (cp < 0) throw bad_params("cp_height must not be negative");
  if (cp != 0 && cp < height)
    throw bad_params("cp_height " + std::to_string(cp) + " is below the height " + std::to_string(height));
  return cp;
}

// Parameters by position or by name, as a list in the method's order (null where absent).
Json positional(const std::vector<std::string_view>& names, const Json& params) {
  if (params.is_null()) return Json::array();
  if (params.is_array()) {
    if (params.size() > names.size())
      throw bad_params("at most " + std::to_string(names.size()) + " parameters, not " + std::to_string(params.size()));
    return params;
  }
  if (!params.is_object()) throw bad_params("params must be a list or an object");
  Json list(Json::value_t::array);
  for (size_t i = 0; i < names.size(); ++i) list.push_back(nullptr);
  for (const auto& [key, value] : params.items()) {
    auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end()) throw bad_params("no parameter named " + key);
    list[static_cast<size_t>(at - names.begin())] = value;
  }
  return list;
}

// JSON-RPC 2.0: an object without an "id" is a notification and gets no reply; a batch (a list)
// gets the list of its replies, in order, or nothing when it held only notifications.
bool is_notification(const Json& request) {
  return request.is_object() && !request.contains("id") && request.contains("method") && request["method"].is_string();
}

// Hashes go out in display order (byte-reversed), as Electrum servers write them.
std::string display_hex(ByteView internal_order) {
  Bytes b(internal_order.rbegin(), internal_order.rend());
  return to_hex(b);
}

Json display_list(const std::vector<Bytes>& hashes) {
  Json out = Json::array();
  for (const auto& h : hashes) out.push_back(display_hex(h));
  return out;
}

}  // namespace

// A protocol version as numbers ("1.4.2" -> 1, 4, 2); nothing when it is not one.
std::optional<std::vector<int>> version_numbers(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::vector<int> out;
  std::istringstream in(v.get<std::string>());
  for (std::string part; std::getline(in, part, '.');) {
    if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    out.push_back(std::stoi(part));
  }
  if (out.empty()) return std::nullopt;
  while (out.size() > 1 && out.back() == 0) out.pop_back();  // "1.4.0" is "1.4"
  return out;
}

// Whether the client's protocol_version (a version, or [min, max]; absent: 1.4) takes in 1.4.
bool speaks_protocol_1_4(const Json& asked) {
  const std::vector<int> ours = {1, 4};
  if (asked.is_null()) return true;
  if (auto v = version_numbers(asked)) return *v == ours;
  if (!asked.is_array() || asked.size() != 2) return false;
  const auto min = version_numbers(asked[0]), max = version_numbers(asked[1]);
  return min && max && *min <= ours && ours <= *max;
}

std::string version_range_text(const Json& asked) {
  return asked.is_null() ? "1.4" : printable(asked.is_string() ? asked.get<std::string>() : asked.dump());
}

// One client connection. Its reader (read_loop) owns it; the writer and the notifications reach
// it through the server's set of sessions.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : sock(std::move(s)), wake(sock.get_executor()) {}
  tcp::socket sock;
  // The paused reader waits on it; so does the grace period of a connection closed with an error.
  asio::steady_timer wake;
  std::string in;   // bytes read and not yet handled: whole lines, then the unfinished one
  size_t held = 0;  // in's capacity as counted in the server's read_buffers
  std::string out, sending;
  bool writing = false;
  bool paused = false;
  bool ending = false;  // nothing more is read; the socket closes once the output is sent
  bool closed = false;
  bool headers = false;
  bool versioned = false;  // server.version was answered; once per connection
  bool end_after_reply = false;
  std::chrono::steady_clock::time_point last_request = std::chrono::steady_clock::now();
  std::map<std::string, Json> subscriptions;  // scripthash -> last status sent

  size_t backlog() const { return out.size() + sending.size(); }

  void write(std::string_view bytes) {
    if (closed) return;
    out += bytes;
    if (!writing) {
      writing = true;
      asio::co_spawn(sock.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  void close() {
    if (closed) return;
    closed = ending = true;
    std::error_code ignored;
    // Bytes left unread would make the close a reset, which can destroy the last line sent
    // before the client reads it. What the kernel holds is bounded by its receive buffer.
    std::array<char, 4096> discard;
    for (size_t n = 0; n < 64 * READ_CHUNK;) {
      const size_t got = sock.read_some(asio::buffer(discard), ignored);
      if (ignored || got == 0) break;
      n += got;
    }
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    wake.cancel();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->out.empty() && !self->closed) {
      std::swap(self->out, self->sending);
      auto [ec, n] = co_await asio::async_write(self->sock, asio::buffer(self->sending), use_tuple);
      // A reply of megabytes leaves no buffer of that size behind.
      if (self->sending.capacity() > 4 * READ_CHUNK) std::string().swap(self->sending);
      self->sending.clear();
      if (ec) self->close();
      if (self->closed) break;
      if (!self->ending) self->wake.cancel();  // a paused reader looks again
    }
    self->out.clear();
    self->writing = false;
    if (self->ending) self->close();
  }
};

struct Server::Impl {
  Impl(asio::io_context& io_, Chain& chain_, ServerOptions opt_, ServerLimits limits_)
      : io(io_), chain(chain_), opt(std::move(opt_)), limits(limits_), acceptor(io_) {}

  // A method's parameter names, in order, and its body.
  struct Method {
    std::vector<std::string_view> params;
    Json (*run)(Impl&, Session*, const Json& params);
  };
  static const std::map<std::string, Method, std::less<>>& methods();

  asio::io_context& io;
  Chain& chain;
  ServerOptions opt;
  ServerLimits limits;
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<Session>> sessions;
  size_t read_buffers = 0;
  size_t subscriptions = 0;
  size_t lines = 0;
  HeaderTree tree;
  bool changed = false;  // set by a method that changed the chain
  bool publish_posted = false;

  Json tip_header() const { return {{"height", chain.tip()}, {"hex", to_hex(chain.header(chain.tip()))}}; }
  Json header_proof(size_t height, size_t last);
  Json block_header(const Json& p);
  Json block_headers(const Json& p);
  Json transaction_merkle(const Json& p);
  Json id_from_pos(const Json& p);
  Json subscribe(Session* s, const Json& p);

  Json handle(Session* s, const Json& request);
  std::optional<std::string> handle_line(Session* s, std::string_view line);
  void publish();
  void notify(Session& s, const std::string& line);
  void save_state() const;

  void hold(Session& s, size_t coming = 0);
  void release(Session& s);
  void refuse(Session& s, const std::string& message);
  void end_after_output(Session& s);
  asio::awaitable<void> idle_sweep();

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> read_loop(std::shared_ptr<Session> s);
  asio::awaitable<void> close_after_grace(std::shared_ptr<Session> s);
  asio::awaitable<void> block_timer();
};

// ---- Proofs --------------------------------------------------------------------------------

// The checkpoint members of a reply: the branch of header `height` to the root over the block
// hashes of heights 0 .. last.
Json Server::Impl::header_proof(size_t height, size_t last) {
  tree.follow(chain);
  auto [branch, root] = tree.proof(chain, height, last);
  return {{"branch", display_list(branch)}, {"root", display_hex(root)}};
}

Json Server::Impl::block_header(const Json& p) {
  const int64_t height = int_arg(p, 0, "height", std::nullopt, 0, chain.tip());
  const int64_t cp = cp_height_arg(p, 1, height, chain.tip());
  const std::string hex = to_hex(chain.header(static_cast<int>(height)));
  if (cp == 0) return hex;
  Json out = {{"header", hex}};
  out.update(header_proof(static_cast<size_t>(height), static_cast<size_t>(cp)));
  return out;
}

// As Electrum servers do: `count` is cut to MAX_HEADERS and to the headers there are, and the
// proof is that of the last header returned.
Json Server::Impl::block_headers(const Json& p) {
  const int64_t start = int_arg(p, 0, "start_height", std::nullopt, 0, std::numeric_limits<int>::max());
  const int64_t asked = int_arg(p, 1, "count", std::nullopt, 0, std::numeric_limits<int>::max());
  const int64_t count = std::clamp<int64_t>(std::min<int64_t>(asked, chain.tip() + 1 - start), 0, MAX_HEADERS);
  const int64_t cp = cp_height_arg(p, 2, count > 0 ? start + count - 1 : 0, chain.tip());
  std::string hex;
  hex.reserve(static_cast<size_t>(count) * 160);
  for (int64_t h = start; h < start + count; ++h) hex += to_hex(chain.header(static_cast<int>(h)));
  Json out = {{"count", count}, {"hex", std::move(hex)}, {"max", MAX_HEADERS}};
  if (cp != 0 && count > 0) out.update(header_proof(static_cast<size_t>(start + count - 1), static_cast<size_t>(cp)));
  return out;
}

Json Server::Impl::transaction_merkle(const Json& p) {
  const std::string txid = txid_arg(p, 0);
  const int64_t height = int_arg(p, 1, "height", std::nullopt, 0, chain.tip());
  const std::vector<Bytes> ids = chain.block_txids(static_cast<int>(height));
  Bytes wanted = from_hex(txid);
  std::reverse(wanted.begin(), wanted.end());
  for (size_t pos = 0; pos < ids.size(); ++pos) {
    if (ids[pos] != wanted) continue;
    return {{"block_height", height}, {"merkle", display_list(merkle_branch(ids, pos))}, {"pos", pos}};
  }
  const std::optional<Json> tx = chain.transaction(txid, true);
  if (!tx) throw RpcError{BAD_REQUEST, "No transaction " + txid};
  if (!tx->contains("height")) throw RpcError{BAD_REQUEST, "Transaction " + txid + " is not in a block yet"};
  throw RpcError{BAD_REQUEST, "Transaction " + txid + " is in block " + std::to_string((*tx)["height"].get<int>()) +
                                  ", not in block " + std::to_string(height)};
}

Json Server::Impl::id_from_pos(const Json& p) {
  const int64_t height = int_arg(p, 0, "height", std::nullopt, 0, chain.tip());
  const std::vector<Bytes> ids = chain.block_txids(static_cast<int>(height));
  const int64_t pos = int_arg(p, 1, "tx_pos", std::nullopt, 0, std::numeric_limits<int64_t>::max());
  const bool merkle = bool_arg(p, 2, "merkle");
  if (static_cast<uint64_t>(pos) >= ids.size())
    throw RpcError{BAD_REQUEST, "Block " + std::to_string(height) + " holds " + std::to_string(ids.size()) +
                                    " transactions, none at position " + std::to_string(pos)};
  const std::string id = display_hex(ids[static_cast<size_t>(pos)]);
  if (!merkle) return id;
  return {{"tx_hash", id}, {"merkle", display_list(merkle_branch(ids, static_cast<size_t>(pos)))}};
}

Json Server::Impl::subscribe(Session* s, const Json& p) {
  const std::string sh = scripthash_arg(p);
  Json status = chain.status(sh);
  if (!s) return status;
  auto it = s->subscriptions.find(sh);
  if (it == s->subscriptions.end()) {
    if (s->subscriptions.size() >= limits.subscriptions)
      throw RpcError{BAD_REQUEST, "Too many subscriptions on this connection (at most " +
                                      with_separators(limits.subscriptions) + ")"};
    if (subscriptions >= limits.all_subscriptions)
      throw RpcError{BAD_REQUEST, "Too many subscriptions on this server (at most " +
                                      with_separators(limits.all_subscriptions) + ")"};
    it = s->subscriptions.emplace(sh, nullptr).first;
    ++subscriptions;
  }
  it->second = status;
  return status;
}

// ---- Methods -------------------------------------------------------------------------------

const std::map<std::string, Server::Impl::Method, std::less<>>& Server::Impl::methods() {
  using S = Session*;
  using P = const Json&;
  static const std::map<std::string, Method, std::less<>> table = {
      {"server.version",
       {{"client_name", "protocol_version"},
        [](Impl&, S s, P p) -> Json {
          if (s && s->versioned) throw RpcError{BAD_REQUEST, "server.version already sent"};
          const std::string asked = version_range_text(arg(p, 1));
          if (!speaks_protocol_1_4(arg(p, 1))) {
            // Protocol 1.4: no common version, an error and the end of the connection.
            if (s) s->end_after_reply = true;
            throw RpcError{BAD_REQUEST, "unsupported protocol version: " + asked};
          }
          if (s) s->versioned = true;
          return Json::array({SERVER_NAME, "1.4"});
        }}},
      {"server.features",
       {{},
        [](Impl&, S, P) -> Json {
          return {{"genesis_hash", ZUT_DEVNET.genesis},
                  {"hosts", Json::object()},
                  {"protocol_min", "1.4"},
                  {"protocol_max", "1.4"},
                  {"server_version", SERVER_NAME},
                  {"hash_function", "sha256"},
                  {"pruning", nullptr}};
        }}},
      {"server.ping", {{}, [](Impl&, S, P) -> Json { return nullptr; }}},
      {"server.banner", {{}, [](Impl&, S, P) -> Json { return "ZUT local network (zut-devnet)"; }}},
      {"server.donation_address", {{}, [](Impl&, S, P) -> Json { return ""; }}},
      {"server.peers.subscribe", {{}, [](Impl&, S, P) -> Json { return Json::array(); }}},
      {"blockchain.relayfee", {{}, [](Impl&, S, P) -> Json { return 0.00001; }}},
      {"blockchain.estimatefee", {{"number", "mode"}, [](Impl&, S, P) -> Json { return 0.001; }}},
      {"mempool.get_fee_histogram", {{}, [](Impl&, S, P) -> Json { return Json::array(); }}},
      {"blockchain.headers.subscribe",
       {{},
        [](Impl& m, S s, P) -> Json {
          if (s) s->headers = true;
          return m.tip_header();
        }}},
      {"blockchain.block.header", {{"height", "cp_height"}, [](Impl& m, S, P p) { return m.block_header(p); }}},
      {"blockchain.block.headers",
       {{"start_height", "count", "cp_height"}, [](Impl& m, S, P p) { return m.block_headers(p); }}},
      {"blockchain.scripthash.get_balance",
       {{"scripthash"}, [](Impl& m, S, P p) { return m.chain.balance(scripthash_arg(p)); }}},
      {"blockchain.scripthash.listunspent",
       {{"scripthash"}, [](Impl& m, S, P p) { return m.chain.listunspent(scripthash_arg(p)); }}},
      {"blockchain.scripthash.get_history",
       {{"scripthash"}, [](Impl& m, S, P p) { return m.chain.history(scripthash_arg(p)); }}},
      {"blockchain.scripthash.get_mempool",
       {{"scripthash"},
        [](Impl& m, S, P p) -> Json {
          Json out = Json::array();
          for (const auto& row : m.chain.history(scripthash_arg(p)))
            if (row["height"].get<int>() <= 0) out.push_back(row);
          return out;
        }}},
      {"blockchain.scripthash.subscribe", {{"scripthash"}, [](Impl& m, S s, P p) { return m.subscribe(s, p); }}},
      {"blockchain.scripthash.unsubscribe",
       {{"scripthash"},
        [](Impl& m, S s, P p) -> Json {
          const std::string sh = scripthash_arg(p);
          if (!s || s->subscriptions.erase(sh) == 0) return false;
          --m.subscriptions;
          return true;
        }}},
      {"blockchain.transaction.get",
       {{"tx_hash", "verbose"},
        [](Impl& m, S, P p) -> Json {
          const std::string txid = txid_arg(p, 0);
          auto tx = m.chain.transaction(txid, bool_arg(p, 1, "verbose"));
          if (!tx) throw RpcError{2, "No such mempool or blockchain transaction"};
          return *tx;
        }}},
      {"blockchain.transaction.broadcast",
       {{"raw_tx"},
        [](Impl& m, S, P p) -> Json {
          const std::string hex = text_arg(p, 0, "raw transaction");
          if (hex.empty() || hex.size() % 2 != 0 || !is_hex(hex, hex.size()))
            throw RpcError{-22, "TX decode failed (not hex)"};
          try {
            std::string txid = m.chain.accept(from_hex(hex));
            m.changed = true;
            return txid;
          } catch (const Refusal& r) {
            throw RpcError{r.code, r.what()};
          }
        }}},
      {"blockchain.transaction.get_merkle",
       {{"tx_hash", "height"}, [](Impl& m, S, P p) { return m.transaction_merkle(p); }}},
      {"blockchain.transaction.id_from_pos",
       {{"height", "tx_pos", "merkle"}, [](Impl& m, S, P p) { return m.id_from_pos(p); }}},
      {"devnet.mine",
       {{"count", "address"},
        [](Impl& m, S, P p) -> Json {
          const int n = static_cast<int>(int_arg(p, 0, "block count", 1, 1, 1000));
          Bytes script;
          if (!arg(p, 1).is_null()) script = address_arg(text_arg(p, 1, "address"));
          m.changed = true;
          return m.chain.mine(n, script);
        }}},
      {"devnet.fund",
       {{"address", "coins"},
        [](Impl& m, S, P p) -> Json {
          Bytes script = address_arg(text_arg(p, 0, "address"));
          const int64_t value = coins_arg(arg(p, 1));
          try {
            auto [txid, vout] = m.chain.fund(script, value);
            m.changed = true;
            return {{"txid", txid}, {"vout", vout}, {"value", value}, {"height", m.chain.tip()}};
          } catch (const InvalidValue& e) {
            throw RpcError{INTERNAL_ERROR, e.what()};
          }
        }}},
      {"devnet.reorg",
       {{"depth"},
        [](Impl& m, S, P p) -> Json {
          const int mined = m.chain.tip() - m.chain.base_height();
          if (mined < 1) throw RpcError{INTERNAL_ERROR, "No mined blocks to drop"};
          const int depth = static_cast<int>(int_arg(p, 0, "depth", 1, 1, mined));
          m.changed = true;
          return m.chain.reorg(depth);
        }}},
  };
  return table;
}

// One request object's reply; the caller drops it for a notification.
Json Server::Impl::handle(Session* s, const Json& request) {
  if (!request.is_object()) return error_reply(nullptr, INVALID_REQUEST, "invalid request: not an object");
  Json id = nullptr;
  if (auto it = request.find("id"); it != request.end()) {
    if (!it->is_string() && !it->is_number() && !it->is_null())
      return error_reply(nullptr, INVALID_REQUEST, "invalid request: id must be a number, text or null");
    id = *it;
  }
  auto method = request.find("method");
  if (method == request.end() || !method->is_string())
    return error_reply(id, INVALID_REQUEST, "invalid request: no method");
  Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  const auto& table = methods();
  auto entry = table.find(method->get_ref<const std::string&>());
  changed = false;
  try {
    if (entry == table.end()) throw RpcError{METHOD_NOT_FOUND, "unknown method " + method->get<std::string>()};
    const auto params = request.find("params");
    reply["result"] = entry->second.run(*this, s,
                                        positional(entry->second.params, params == request.end() ? Json() : *params));
  } catch (const RpcError& e) {
    reply["error"] = {{"code", e.code}, {"message", e.message}};
  } catch (const std::exception& e) {
    reply["error"] = {{"code", INTERNAL_ERROR}, {"message", e.what()}};
  }
  if (changed && !publish_posted) {
    // After the reply is on its way: notifications and the state file.
    publish_posted = true;
    asio::post(io, [this] {
      publish_posted = false;
      publish();
    });
  }
  return reply;
}

std::optional<std::string> Server::Impl::handle_line(Session* s, std::string_view line) {
  ++lines;
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  std::optional<Json> parsed;
  std::string why = "parse error";
  try {
    parsed = proto::parse_json(line, limits.request_memory);
  } catch (const InvalidValue& e) {
    why += std::string(": ") + e.what();
  }
  if (!parsed) return dump(error_reply(nullptr, PARSE_ERROR, why));
  const Json& request = *parsed;
  if (!request.is_array()) {
    Json reply = handle(s, request);
    if (is_notification(request)) return std::nullopt;
    return dump(reply);
  }
  if (request.empty()) return dump(error_reply(nullptr, INVALID_REQUEST, "invalid request: an empty batch"));
  if (request.size() > limits.batch)
    return dump(error_reply(nullptr, INVALID_REQUEST,
                            "invalid request: a batch of " + with_separators(request.size()) + " requests; at most " +
                                with_separators(limits.batch) + ", and none of these was run"));
  std::string out = "[";
  size_t replies = 0;
  for (const Json& member : request) {
    std::string reply;
    if (is_notification(member)) {
      handle(s, member);
      continue;
    }
    if (out.size() > limits.batch_reply) {
      const Json id = member.is_object() ? member.value("id", Json()) : Json();
      reply = dump(error_reply(id.is_number() || id.is_string() ? id : Json(), INVALID_REQUEST,
                               "not run: the replies before it passed " + with_separators(limits.batch_reply) +
                                   " bytes; send it again"));
    } else {
      reply = dump(handle(s, member));
    }
    if (replies++) out += ',';
    out += reply;
  }
  if (replies == 0) return std::nullopt;
  return out + "]";
}

// ---- Notifications and the state file ------------------------------------------------------

// A notification cannot wait for a client that does not read: past the hard bound it ends the
// connection instead.
void Server::Impl::notify(Session& s, const std::string& line) {
  if (s.ending) return;
  auto drop = [](Session& o) {
    std::cerr << "zut-devnet: closed a connection whose client left " << with_separators(o.backlog()) << " bytes unread"
              << std::endl;
    o.close();
  };
  if (s.backlog() + line.size() > limits.output_drop) return drop(s);
  // All connections together: the one that has taken the least of its output goes first.
  for (;;) {
    size_t all = line.size();
    Session* most = nullptr;
    for (const auto& o : sessions) {
      if (o->closed) continue;
      all += o->backlog();
      if (!most || o->backlog() > most->backlog()) most = o.get();
    }
    if (all <= limits.all_output || !most) break;
    drop(*most);
    if (most == &s) return;
  }
  s.write(line);
}

// Tells every session what changed: the new tip to header subscribers, the new status of each
// subscribed scripthash whose history changed. Then the state goes to disk.
void Server::Impl::publish() {
  const bool tip_moved = chain.take_tip_changed();
  const std::set<std::string> touched = chain.take_touched();
  if (tip_moved) {
    const std::string line = dump({{"jsonrpc", "2.0"},
                                   {"method", "blockchain.headers.subscribe"},
                                   {"params", Json::array({tip_header()})}}) +
                             "\n";
    for (const auto& s : sessions)
      if (s->headers) notify(*s, line);
  }
  std::map<std::string, Json> statuses;
  for (const auto& s : sessions) {
    for (auto& [sh, last] : s->subscriptions) {
      if (s->ending) break;
      if (!touched.count(sh)) continue;
      auto it = statuses.find(sh);
      if (it == statuses.end()) it = statuses.emplace(sh, chain.status(sh)).first;
      if (it->second == last) continue;
      last = it->second;
      notify(*s, dump({{"jsonrpc", "2.0"},
                       {"method", "blockchain.scripthash.subscribe"},
                       {"params", Json::array({sh, last})}}) +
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
  const std::filesystem::path target = resolve_path(opt.state_file);
  check_write_target(target, "Cannot write the state file");
  const std::string text = chain.to_state().dump();
  // As a wallet file is written: a temporary file of its own (mode 0600), renamed into place.
  try {
    write_file_atomically(target.string(), text, "Cannot write the state file");
  } catch (const std::filesystem::filesystem_error&) {
    throw InvalidValue("Cannot write the state file " + opt.state_file);
  } catch (const InvalidValue&) {
    throw InvalidValue("Cannot write the state file " + opt.state_file);
  }
}

// ---- Connections ---------------------------------------------------------------------------

// Counts a session's read buffer and the `coming` bytes it is about to take besides (a buffer
// grows by copying, so for a moment both exist). Past the bound for all of them, the session
// holding the most is closed with an error: most often one whose line never ends.
void Server::Impl::hold(Session& s, size_t coming) {
  read_buffers = read_buffers - s.held + s.in.capacity();
  s.held = s.in.capacity();
  while (read_buffers + coming > limits.read_buffers) {
    Session* big = nullptr;
    for (const auto& o : sessions)
      if (!o->ending && (!big || o->held > big->held)) big = o.get();
    if (!big) break;
    refuse(*big, "request line unfinished after " + with_separators(big->in.size()) +
                     " bytes while the server's read buffers are full; closing");
    if (big == &s) coming = 0;
  }
}

// What a session held in the server's counts; the read buffer itself goes with its reader.
void Server::Impl::release(Session& s) {
  read_buffers -= s.held;
  s.held = 0;
  subscriptions -= s.subscriptions.size();
  s.subscriptions.clear();
}

// Ends a connection with an error line: nothing more is read, and the socket closes once the
// line is sent or the grace period is over. A client that does not read gets no line.
void Server::Impl::refuse(Session& s, const std::string& message) {
  if (s.ending) return;
  if (s.backlog() > limits.output_pause) {
    release(s);
    s.close();
    return;
  }
  s.write(dump(error_reply(nullptr, INVALID_REQUEST, message)) + "\n");
  end_after_output(s);
}

// Nothing more is read; the connection closes once what it was sent is out, or after the grace.
void Server::Impl::end_after_output(Session& s) {
  if (s.ending) return;
  release(s);
  s.ending = true;
  std::error_code ignored;
  s.sock.shutdown(tcp::socket::shutdown_receive, ignored);  // wakes a reader waiting for bytes
  asio::co_spawn(io, close_after_grace(s.shared_from_this()), asio::detached);
}

// Closes the connections that have sent no request line for limits.idle.
asio::awaitable<void> Server::Impl::idle_sweep() {
  asio::steady_timer t(io);
  for (;;) {
    t.expires_after(std::max<std::chrono::milliseconds>(limits.idle / 4, std::chrono::milliseconds(10)));
    auto [ec] = co_await t.async_wait(use_tuple);
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Session>> idle;
    for (const auto& s : sessions)
      if (!s->ending && now - s->last_request >= limits.idle) idle.push_back(s);
    const auto ms = limits.idle.count();
    const std::string limit = ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
    for (const auto& s : idle) refuse(*s, "no request for " + limit + "; closing");
  }
}

asio::awaitable<void> Server::Impl::close_after_grace(std::shared_ptr<Session> s) {
  s->wake.expires_after(CLOSE_GRACE);
  co_await s->wake.async_wait(use_tuple);
  s->close();
}

asio::awaitable<void> Server::Impl::read_loop(std::shared_ptr<Session> s) {
  size_t scanned = 0;  // bytes at the start of `in` known to hold no line feed
  while (!s->ending) {
    // Whole lines first, each only once the client has taken the output before it.
    size_t begin = 0;
    for (size_t nl; !s->ending && (nl = s->in.find('\n', scanned)) != std::string::npos; scanned = begin) {
      if (nl - begin > limits.request_line) break;
      while (s->backlog() > limits.output_pause && !s->ending) {
        s->paused = true;
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(use_tuple);
        s->paused = false;
      }
      if (s->ending) break;
      s->last_request = std::chrono::steady_clock::now();
      if (auto reply = handle_line(s.get(), std::string_view(s->in).substr(begin, nl - begin))) {
        *reply += '\n';
        s->write(*reply);
      }
      begin = nl + 1;
      if (s->end_after_reply) end_after_output(*s);
    }
    if (s->ending) break;
    s->in.erase(0, begin);
    scanned = s->in.size();
    if (s->in.size() > limits.request_line) {
      refuse(*s, "request line longer than " + with_separators(limits.request_line) + " bytes; closing");
      break;
    }
    if (s->in.empty()) {
      std::string().swap(s->in);
      hold(*s);
    } else if (s->in.capacity() > 4 * (s->in.size() + READ_CHUNK)) {
      s->in.shrink_to_fit();
      hold(*s);
    }
    // Nothing is held for a connection with nothing to read.
    auto [ec] = co_await s->sock.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec || s->ending) break;
    if (s->in.capacity() - s->in.size() < READ_CHUNK) {
      // Grown by half, not doubled: what a long line costs stays close to its length.
      const size_t want = std::min(s->in.size() + std::max(READ_CHUNK, s->in.size() / 2),
                                   limits.request_line + READ_CHUNK + 1);
      hold(*s, want);
      if (s->ending) break;
      std::string bigger;
      bigger.reserve(want);
      bigger.append(s->in);
      s->in.swap(bigger);
    }
    hold(*s);
    if (s->ending) break;
    const size_t old = s->in.size();
    s->in.resize(old + std::min(s->in.capacity() - old, 4 * READ_CHUNK));
    std::error_code rec;
    const size_t n = s->sock.read_some(asio::buffer(s->in.data() + old, s->in.size() - old), rec);
    s->in.resize(old + n);
    if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
    if (rec) break;
  }
  if (!s->ending) s->close();
  release(*s);
  std::string().swap(s->in);
  sessions.erase(s);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of file descriptors, say: try again in a moment rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::error_code ignored;
    sock.non_blocking(true, ignored);
    if (sessions.size() >= limits.connections) {
      // A fresh socket takes a short line at once.
      const std::string line = dump(error_reply(nullptr, INVALID_REQUEST,
                                                "too many connections (at most " + std::to_string(limits.connections) +
                                                    "); try again later")) +
                               "\n";
      sock.write_some(asio::buffer(line), ignored);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(sock));
    sessions.insert(s);
    asio::co_spawn(io, read_loop(s), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::block_timer() {
  asio::steady_timer t(io);
  for (;;) {
    // Armed anew after each block, so blocks mined on request do not shift the schedule.
    t.expires_after(std::chrono::seconds(opt.block_interval));
    auto [ec] = co_await t.async_wait(use_tuple);
    if (ec) co_return;
    chain.mine(1);
    publish();
  }
}

Server::Server(asio::io_context& io, Chain& chain, ServerOptions options, ServerLimits limits)
    : _impl(std::make_unique<Impl>(io, chain, std::move(options), limits)) {
  Impl& m = *_impl;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), m.opt.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  asio::co_spawn(io, m.accept_loop(), asio::detached);
  asio::co_spawn(io, m.idle_sweep(), asio::detached);
  if (m.opt.block_interval > 0) asio::co_spawn(io, m.block_timer(), asio::detached);
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
Server::~Server() = default;

// Asks the socket, so port 0 reports the number the system chose.
uint16_t Server::port() const { return _impl->acceptor.local_endpoint().port(); }

Json Server::handle_request(const Json& request) { return _impl->handle(nullptr, request); }

std::optional<std::string> Server::handle_line(std::string_view line) { return _impl->handle_line(nullptr, line); }

ServerStats Server::stats() const {
  ServerStats st;
  st.connections = _impl->sessions.size();
  st.lines = _impl->lines;
  st.read_buffers = _impl->read_buffers;
  st.subscriptions = _impl->subscriptions;
  for (const auto& s : _impl->sessions) {
    st.paused += s->paused;
    st.largest_output = std::max(st.largest_output, s->backlog());
  }
  return st;
}

void Server::save_state() const { _impl->save_state(); }

Chain load_state(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw InvalidValue("Cannot read the state file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    auto parsed = proto::parse_json(ss.str());
    // Thrown inside the try so that it too gets the path prefix below.
    if (!parsed) throw InvalidValue("not JSON");
    return Chain::from_state(*parsed);
  } catch (const InvalidValue& e) {
    throw InvalidValue("Bad state file " + path + ": " + e.what());
  }
}

}  // namespace zut::devnet
