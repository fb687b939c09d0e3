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
#include "devnet/server_impl.h"

namespace zut::devnet {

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

Server::~Server() = default;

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
    if (!parsed) throw InvalidValue("not JSON");
    return Chain::from_state(*parsed);
  } catch (const InvalidValue& e) {
    throw InvalidValue("Bad state file " + path + ": " + e.what());
  }
}

}  // namespace zut::devnet
