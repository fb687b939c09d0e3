// What the pieces of the devnet server (server.cpp, proofs.cpp, methods.cpp, notifications.cpp,
// connections.cpp) share: its constants, the reading of parameters, a connection and the
// server's state. Not for use outside devnet/.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/network.h"
#include "devnet/header_tree.h"
#include "devnet/server.h"

namespace zut::devnet {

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

struct RpcError {
  int code;
  std::string message;
};

RpcError bad_params(const std::string& what);
std::string dump(const Json& j);
Json error_reply(const Json& id, int code, const std::string& message);
std::string with_separators(uint64_t n);
bool is_notification(const Json& request);

// Reading a request's parameters; each throws an RpcError of INVALID_PARAMS.
const Json& arg(const Json& params, size_t i);
std::string text_arg(const Json& params, size_t i, const char* name);
int64_t int_arg(const Json& params, size_t i, const char* name, std::optional<int64_t> fallback, int64_t lo,
                int64_t hi);
bool bool_arg(const Json& params, size_t i, const char* name);
std::string scripthash_arg(const Json& params);
std::string txid_arg(const Json& params, size_t i);
int64_t coins_arg(const Json& v);
Bytes address_arg(const std::string& address);
int64_t cp_height_arg(const Json& params, size_t i, int64_t height, int tip);
Json positional(const std::vector<std::string_view>& names, const Json& params);

std::string display_hex(ByteView internal_order);
Json display_list(const std::vector<Bytes>& hashes);

std::optional<std::vector<int>> version_numbers(const Json& v);
bool speaks_protocol_1_4(const Json& asked);
std::string version_range_text(const Json& asked);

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

}  // namespace zut::devnet
