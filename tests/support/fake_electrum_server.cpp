/*
 * Answers newline-delimited JSON-RPC over TCP from one background thread that runs every coroutine
 * here. The accept loop makes a session per connection; its read loop cuts the input into lines,
 * records each under the mutex, looks up a reply and queues the bytes for a write loop. Test
 * threads change rules and read records under that same mutex, but reach sockets only by posting
 * work to the server thread, so session state needs no lock. The scenario function at the end adds
 * no machinery of its own: it turns a JSON description into rules and one handler.
 */
#include "tests/support/fake_electrum_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>

#include "core/common.h"
#include "core/crypto.h"
#include "core/network.h"
#include "core/transaction/parse.h"
#include "tests/support/coins.h"

namespace zut::test {

namespace {
using asio::ip::tcp;
// Awaited operations hand back their error code as a value instead of throwing, so a dropped
// connection ends a loop by a plain test of `ec`.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Request lines are small; this only bounds memory if a client misbehaves.
constexpr size_t MAX_REQUEST_LINE = 64 * 1024 * 1024;
}  // namespace

// Shared state. Rules and records are guarded by `mu`; sessions are touched only on the
// server thread.
struct FakeElectrumServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, FakeReply> by_method;
  // Keyed by the serialised text, so a rule matches only when the request's params dump to the
  // same string: a rule for [1] does not match [1.0].
  std::map<std::pair<std::string, std::string>, FakeReply> by_params;  // (method, params dump)
  std::function<std::optional<FakeReply>(const std::string&, const Json&)> handler;
  std::vector<std::string> lines;
  std::vector<std::string> methods;
  // `accepted` only grows, while `open` falls again when a session's read loop ends.
  size_t accepted = 0;
  size_t open = 0;

  std::set<std::shared_ptr<Session>> sessions;  // server thread only

  // The first match wins: the handler, then the rule for these exact params, then the rule for the
  // method, then an "unknown method" error.
  FakeReply lookup(const std::string& method, const Json& params) {
    std::function<std::optional<FakeReply>(const std::string&, const Json&)> fn;
    {
      // The handler is copied under the lock and called without it. Called with `mu` held, a
      // handler that used on() or lines() would lock the same mutex twice.
      std::lock_guard lk(mu);
      fn = handler;
    }
    if (fn) {
      if (auto r = fn(method, params)) return *r;
    }
    std::lock_guard lk(mu);
    if (auto it = by_params.find({method, params.dump()}); it != by_params.end()) return it->second;
    if (auto it = by_method.find(method); it != by_method.end()) return it->second;
    return FakeReply::fail(Json{{"code", -32601}, {"message", "unknown method " + method}});
  }

  asio::awaitable<void> accept_loop();
};

// One connection. Its coroutines each hold a shared_ptr to it, so it outlives its removal from
// `sessions` while a timer or write is still pending.
struct FakeElectrumServer::Session : std::enable_shared_from_this<Session> {
  Session(Impl& impl, tcp::socket s) : impl(impl), sock(std::move(s)) {}

  Impl& impl;
  tcp::socket sock;
  // `in` holds bytes received but not yet consumed, `out` those waiting to go. `sending` belongs
  // to the write in progress and must not change until that completes, which is why new bytes go
  // to `out`.
  std::string in, out, sending;
  bool writing = false;
  bool close_when_flushed = false;
  bool closed = false;

  // Queues bytes and starts a write loop only when none runs, since two overlapping async_write
  // calls on one socket could mix their bytes. `writing` is set before the spawn so that a second
  // call made before the loop starts only appends.
  void write(std::string bytes) {
    if (closed) return;
    out += bytes;
    if (!writing) {
      writing = true;
      asio::co_spawn(sock.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  // Closing at once would lose queued bytes, so while a write loop runs the close is left to its
  // end.
  void close_after_flush() {
    if (writing) {
      close_when_flushed = true;
    } else {
      close();
    }
  }

  // May be called repeatedly. Closing the socket makes the pending read fail, and it is the read
  // loop that then removes the session and lowers the open count.
  void close() {
    if (closed) return;
    closed = true;
    std::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Sends until nothing is queued. If "b" is queued while "a" is being sent, it waits in `out` and
  // goes in the next pass. After an error the rest is dropped, and a requested close still
  // happens.
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->out.empty() && !self->closed) {
      std::swap(self->out, self->sending);
      auto [ec, n] = co_await asio::async_write(self->sock, asio::buffer(self->sending), use_tuple);
      self->sending.clear();
      if (ec) break;
    }
    self->out.clear();
    self->writing = false;
    if (self->close_when_flushed) self->close();
  }

  // Sends a reply after a delay, byte by byte, or both. The read loop goes on meanwhile, so a
  // later request may be answered first. The wait follows each byte, the last included: 10 bytes
  // at 5 ms take about 50 ms before any close.
  static asio::awaitable<void> later(std::shared_ptr<Session> self, std::chrono::milliseconds delay,
                                     std::chrono::milliseconds trickle, std::string bytes, bool then_close) {
    asio::steady_timer t(self->sock.get_executor());
    if (delay.count() > 0) {
      t.expires_after(delay);
      co_await t.async_wait(use_tuple);
    }
    if (trickle.count() > 0) {
      for (char c : bytes) {
        if (self->closed) co_return;
        self->write(std::string(1, c));
        t.expires_after(trickle);
        co_await t.async_wait(use_tuple);
      }
    } else {
      self->write(std::move(bytes));
    }
    if (then_close) self->close_after_flush();
  }

  // `silent` overrides everything else, and `raw` replaces the JSON reply. With `close` set and no
  // `raw`, nothing is sent, even if a result was given.
  void answer(const Json& request, const std::string& method, const Json& params) {
    FakeReply r = impl.lookup(method, params);
    if (r.silent) return;
    std::string bytes;
    if (r.raw) {
      bytes = r.raw(request);
    } else if (!r.close) {
      // The client matches replies by id, so it is echoed as it came, or null when absent. The
      // contains() test is needed because operator[] on a const object must not be given a missing
      // key.
      Json reply = {{"jsonrpc", "2.0"}, {"id", request.contains("id") ? request["id"] : Json()}};
      if (r.error) reply["error"] = *r.error;
      if (r.result) reply["result"] = *r.result;
      bytes = reply.dump() + "\n";
    }
    if (r.delay.count() > 0 || r.trickle.count() > 0) {
      asio::co_spawn(sock.get_executor(), later(shared_from_this(), r.delay, r.trickle, std::move(bytes), r.close),
                     asio::detached);
      return;
    }
    if (!bytes.empty()) write(std::move(bytes));
    if (r.close) close_after_flush();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(self->sock, asio::dynamic_buffer(self->in, MAX_REQUEST_LINE), '\n',
                                                     use_tuple);
      if (ec) break;
      // `n` counts up to and including the line feed, but the buffer may hold more. For "{}\n{}\n"
      // it is 3: the line is the first 2 characters, 3 are erased, and the second request stays
      // for the next turn.
      std::string line = self->in.substr(0, n - 1);
      self->in.erase(0, n);
      // With exceptions off, bad JSON gives a discarded value, which is not an object. Such a
      // line, like a batch array, is recorded with an empty method and gets no answer.
      Json req = Json::parse(line, nullptr, false);
      std::string method;
      Json params = Json::array();
      if (req.is_object()) {
        if (auto m = req.find("method"); m != req.end() && m->is_string()) method = m->get<std::string>();
        if (auto p = req.find("params"); p != req.end()) params = *p;
      }
      {
        // Recorded before answering, so a client that has its reply can count on the request being
        // in lines(). Both lists grow under one lock and keep matching indices.
        std::lock_guard lk(self->impl.mu);
        self->impl.lines.push_back(line);
        self->impl.methods.push_back(method);
      }
      self->impl.cv.notify_all();
      if (!method.empty() && !self->closed) self->answer(req, method, params);
    }
    self->close();
    self->impl.sessions.erase(self);
    {
      std::lock_guard lk(self->impl.mu);
      --self->impl.open;
    }
    self->impl.cv.notify_all();
  }
};

asio::awaitable<void> FakeElectrumServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    std::error_code ignored;
    // Without this the system may hold back small writes and merge them, and a trickled reply
    // would not arrive byte by byte.
    sock.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(*this, std::move(sock));
    sessions.insert(s);
    {
      std::lock_guard lk(mu);
      ++accepted;
      ++open;
    }
    cv.notify_all();
    asio::co_spawn(io, Session::read_loop(s), asio::detached);
  }
}

// A server.features reply naming `genesis`.
static FakeReply features_reply(const std::string& genesis) {
  return FakeReply::ok(
      {{"genesis_hash", genesis}, {"protocol_min", "1.4"}, {"protocol_max", "1.4"}, {"hash_function", "sha256"}});
}

// The socket listens before the constructor returns, so a client may connect at once. The rules
// are set without the lock because the server thread does not exist yet.
FakeElectrumServer::FakeElectrumServer(uint16_t port, const std::string& address) : _impl(std::make_unique<Impl>()) {
  Impl& m = *_impl;
  tcp::endpoint ep(asio::ip::make_address(address), port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  // Read back from the socket, since with port 0 the number is known only after bind.
  _port = m.acceptor.local_endpoint().port();
  m.by_method["server.version"] = FakeReply::ok(Json::array({"FakeElectrum 1.0", "1.4"}));
  m.by_method["server.ping"] = FakeReply::ok(nullptr);
  m.by_method["server.features"] = features_reply(active_network().genesis);
  m.by_method["blockchain.headers.subscribe"] = FakeReply::ok({{"height", 100}, {"hex", std::string(160, '0')}});
  // Spawned before the thread starts: run() returns as soon as it has no work, and the pending
  // accept is what keeps it going.
  asio::co_spawn(m.io, m.accept_loop(), asio::detached);
  m.thread = std::thread([&m] { m.io.run(); });
}

FakeElectrumServer::~FakeElectrumServer() {
  // The thread must have ended before Impl is destroyed, as its coroutines use it. For the same
  // reason the server must not be destroyed from its own handler.
  _impl->io.stop();
  _impl->thread.join();
}

void FakeElectrumServer::on(const std::string& method, FakeReply reply) {
  std::lock_guard lk(_impl->mu);
  _impl->by_method[method] = std::move(reply);
}

void FakeElectrumServer::on(const std::string& method, const Json& params, FakeReply reply) {
  std::lock_guard lk(_impl->mu);
  _impl->by_params[{method, params.dump()}] = std::move(reply);
}

// A call already under way keeps using its copy of the old handler, so what that one captured may
// still be in use after this returns.
void FakeElectrumServer::set_handler(
    std::function<std::optional<FakeReply>(const std::string& method, const Json& params)> fn) {
  std::lock_guard lk(_impl->mu);
  _impl->handler = std::move(fn);
}

void FakeElectrumServer::notify(const std::string& method, const Json& params) {
  send_raw(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n");
}

// Returns before anything is sent, hence the copy of `bytes`. Connections accepted after the
// posted work runs get nothing.
void FakeElectrumServer::send_raw(const std::string& bytes) {
  asio::post(_impl->io, [m = _impl.get(), bytes] {
    for (const auto& s : m->sessions) s->write(bytes);
  });
}

void FakeElectrumServer::close_all() {
  asio::post(_impl->io, [m = _impl.get()] {
    // close() does not erase from `sessions` itself; the read loop does so when it resumes, so
    // this iteration stays valid.
    for (const auto& s : m->sessions) s->close();
  });
}

void FakeElectrumServer::reset_all() {
  asio::post(_impl->io, [m = _impl.get()] {
    for (const auto& s : m->sessions) {
      std::error_code ignored;
      // Lingering for zero seconds makes close() discard unsent data and send a reset.
      // Session::close() is not used here because its shutdown would first end the connection in
      // the orderly way.
      s->sock.set_option(asio::socket_base::linger(true, 0), ignored);
      s->closed = true;
      s->sock.close(ignored);
    }
  });
}

std::vector<std::string> FakeElectrumServer::lines() const {
  std::lock_guard lk(_impl->mu);
  return _impl->lines;
}

void FakeElectrumServer::forget_requests() {
  std::lock_guard lk(_impl->mu);
  // Swapping with an empty vector releases the memory, whereas clear() would keep the capacity.
  std::vector<std::string>().swap(_impl->lines);
  std::vector<std::string>().swap(_impl->methods);
}

std::vector<std::string> FakeElectrumServer::methods() const {
  std::lock_guard lk(_impl->mu);
  return _impl->methods;
}

size_t FakeElectrumServer::accepted() const {
  std::lock_guard lk(_impl->mu);
  return _impl->accepted;
}

// Falls only once a session's read loop has ended, so after close_all() a test should wait for the
// value it expects.
size_t FakeElectrumServer::open_connections() const {
  std::lock_guard lk(_impl->mu);
  return _impl->open;
}

bool FakeElectrumServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(_impl->mu);
  for (;;) {
    // The predicate runs unlocked because it typically calls lines() or accepted(), which take
    // this mutex. A notification missed in that gap costs one slice of at most 5 ms.
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    // Short slices, since the predicate may depend on state this server does not signal.
    if (_impl->cv.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      // One last check after the limit, so a change during the final slice still counts.
      lk.unlock();
      return pred();
    }
  }
}

// --- scenarios -----------------------------------------------------------------------------

namespace {

// Also gives the fallback when `obj` is not an object, so calls can be nested without checks. A
// member present as null is returned as null, not replaced.
Json member_or(const Json& obj, const char* key, Json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

}  // namespace

void serve_scenario(FakeElectrumServer& server, const Json& scenario, const std::string& broadcast_log) {
  if (!scenario.is_object()) throw InvalidValue("scenario must be a JSON object");
  if (scenario.contains("version")) server.on("server.version", FakeReply::ok(scenario["version"]));
  if (scenario.contains("tip")) server.on("blockchain.headers.subscribe", FakeReply::ok(scenario["tip"]));
  if (scenario.contains("genesis")) {
    if (!scenario["genesis"].is_string()) throw InvalidValue("\"genesis\" must be text");
    server.on("server.features", features_reply(scenario["genesis"].get<std::string>()));
  }

  // Per scripthash: {"balance", "unspent", "history", "status"}; addresses are turned into
  // their scripthash here.
  auto scripts = std::make_shared<std::map<std::string, Json>>();
  const Json by_scripthash = member_or(scenario, "scripthashes", Json::object());
  const Json by_address = member_or(scenario, "addresses", Json::object());
  if (!by_scripthash.is_object() || !by_address.is_object())
    throw InvalidValue("\"scripthashes\" and \"addresses\" must be objects");
  // Addresses are entered second, so when both forms name the same script the address entry wins.
  for (const auto& [sh, entry] : by_scripthash.items()) (*scripts)[sh] = entry;
  for (const auto& [addr, entry] : by_address.items())
    (*scripts)[script_to_scripthash(address_to_script(addr))] = entry;
  auto txs = std::make_shared<Json>(member_or(scenario, "transactions", Json::object()));
  Json broadcast_error = member_or(member_or(scenario, "broadcast", Json::object()), "error", nullptr);
  // Optional, so that a scenario can ask for a null result, which differs from giving none.
  std::optional<Json> broadcast_result;
  if (auto b = member_or(scenario, "broadcast", Json::object()); b.is_object() && b.contains("result"))
    broadcast_result = b["result"];
  auto log_mu = std::make_shared<std::mutex>();

  server.set_handler([=](const std::string& method, const Json& params) -> std::optional<FakeReply> {
    // A missing param reads as null, so the type checks below cover short lists and params that
    // are not an array.
    auto arg = [&](size_t i) { return params.is_array() && params.size() > i ? params[i] : Json(); };
    // An unknown script gives an empty object, so each query falls to its own default: zero
    // balance, empty lists, null status.
    auto script = [&]() -> Json {
      Json sh = arg(0);
      if (!sh.is_string()) return Json::object();
      auto it = scripts->find(sh.get<std::string>());
      return it == scripts->end() ? Json::object() : it->second;
    };
    if (method == "blockchain.scripthash.get_balance")
      return FakeReply::ok(member_or(script(), "balance", {{"confirmed", 0}, {"unconfirmed", 0}}));
    if (method == "blockchain.scripthash.listunspent")
      return FakeReply::ok(member_or(script(), "unspent", Json::array()));
    if (method == "blockchain.scripthash.get_history")
      return FakeReply::ok(member_or(script(), "history", Json::array()));
    if (method == "blockchain.scripthash.subscribe") return FakeReply::ok(member_or(script(), "status", nullptr));
    if (method == "blockchain.transaction.get") {
      Json txid = arg(0);
      bool verbose = arg(1).is_boolean() && arg(1).get<bool>();
      Json tx = txid.is_string() ? member_or(*txs, txid.get<std::string>().c_str(), Json()) : Json();
      Json form = member_or(tx, verbose ? "verbose" : "raw", Json());
      // An unknown transaction and one listed without the requested form get the same error.
      if (form.is_null())
        return FakeReply::fail({{"code", 2}, {"message", "daemon error: No such mempool or blockchain transaction"}});
      return FakeReply::ok(form);
    }
    if (method == "blockchain.transaction.broadcast") {
      Json hex = arg(0);
      if (!hex.is_string() || !is_hex(hex.get<std::string>(), hex.get<std::string>().size()) ||
          hex.get<std::string>().empty() || hex.get<std::string>().size() % 2 != 0)
        return FakeReply::fail({{"code", 1}, {"message", "TX decode failed"}});
      // Printed and logged before the scenario's error or result is chosen, so a broadcast the
      // scenario refuses is recorded too. endl flushes, which lets a reader of a pipe see the line
      // at once.
      std::cout << "broadcast: " << hex.get<std::string>() << std::endl;
      if (!broadcast_log.empty()) {
        std::lock_guard lk(*log_mu);
        std::ofstream(broadcast_log, std::ios::app) << hex.get<std::string>() << "\n";
      }
      if (!broadcast_error.is_null()) return FakeReply::fail(broadcast_error);
      if (broadcast_result) return FakeReply::ok(*broadcast_result);
      // The txid, which leaves the witness out, as a real server answers; bytes that do not
      // read as a transaction get the id of all their bytes.
      try {
        return FakeReply::ok(parse_transaction_hex(hex.get<std::string>()).txid());
      } catch (const InvalidValue&) {
      }
      return FakeReply::ok(txid_of(hex.get<std::string>()));
    }
    // Other methods, such as server.ping, fall through to the rules. For the methods answered
    // above, a rule set with on() has no effect while this handler is in place.
    return std::nullopt;
  });
}

}  // namespace zut::test
