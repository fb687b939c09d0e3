#include "devnet/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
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
#include <unistd.h>

#include "core/crypto.h"
#include "core/network.h"
#include "devnet/header_tree.h"

namespace zut::devnet {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* SERVER_NAME = "zut-devnet 1.0";
constexpr int MAX_HEADERS = 2016;
// Long enough for a transaction with hundreds of post-quantum inputs in hex.
constexpr size_t MAX_REQUEST_LINE = 32 * 1024 * 1024;

// JSON-RPC 2.0's codes, and the code Electrum servers give a well-formed request about something
// that is not so (a transaction not in the block named).
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int BAD_REQUEST = 1;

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
  std::string txid = text_arg(params, i, "tx_hash");
  if (!is_hex(txid, 64)) throw bad_params("tx_hash must be 64 hex digits");
  std::transform(txid.begin(), txid.end(), txid.begin(), [](unsigned char c) { return std::tolower(c); });
  return txid;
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
  void save_state() const;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> read_loop(std::shared_ptr<Session> s);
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
  if (s) s->subscriptions[sh] = status;
  return status;
}

// ---- Methods -------------------------------------------------------------------------------

const std::map<std::string, Server::Impl::Method, std::less<>>& Server::Impl::methods() {
  using S = Session*;
  using P = const Json&;
  static const std::map<std::string, Method, std::less<>> table = {
      {"server.version",
       {{"client_name", "protocol_version"},
        [](Impl&, S, P) -> Json {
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
        [](Impl&, S s, P p) -> Json {
          const std::string sh = scripthash_arg(p);
          return s && s->subscriptions.erase(sh) > 0;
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
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  std::optional<Json> parsed;
  std::string why = "parse error";
  try {
    parsed = proto::parse_json(line);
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
      s->write(dump({{"jsonrpc", "2.0"},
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

// ---- Connections ---------------------------------------------------------------------------

asio::awaitable<void> Server::Impl::read_loop(std::shared_ptr<Session> s) {
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s->sock, asio::dynamic_buffer(s->in, MAX_REQUEST_LINE), '\n',
                                                   use_tuple);
    if (ec) break;
    if (auto reply = handle_line(s.get(), std::string_view(s->in).substr(0, n - 1))) s->write(*reply + "\n");
    s->in.erase(0, n);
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

Server::Server(asio::io_context& io, Chain& chain, ServerOptions options, ServerLimits limits)
    : _impl(std::make_unique<Impl>(io, chain, std::move(options), limits)) {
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

std::optional<std::string> Server::handle_line(std::string_view line) { return _impl->handle_line(nullptr, line); }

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
