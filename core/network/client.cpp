// ElectrumClient: the Asio shell around the socket-free protocol code. Every member runs on
// the loop thread.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/network.h"

namespace zut {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Delivers the error code as a value instead of throwing it. The timers here rely on this, as
// cancelling one is the normal way to wake its waiter.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Unsent bytes above which a request waits for the writer (asyncio's default high-water mark).
constexpr size_t HIGH_WATER = 64 * 1024;

// Failures of the connection itself, reported as "connection error: {message}".
bool is_connection_error(const std::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_reset || ec == e::connection_aborted || ec == e::connection_refused ||
         ec == e::broken_pipe || ec == e::network_down || ec == e::network_reset || ec == e::network_unreachable ||
         ec == e::host_unreachable || ec == e::timed_out || ec == e::not_connected || ec == e::shut_down;
}

// An end of the receive loop whose reason text is fixed.
struct RecvEnd {
  std::string reason;
};

}  // namespace

// The general Error is tested after the specific kinds; placed first, it would hide those derived
// from it.
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const InvalidValue*>(&e)) return "InvalidValue";
  if (dynamic_cast<const ConnectionError*>(&e)) return "ConnectionError";
  if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const MissingLibrary*>(&e)) return "MissingLibrary";
  if (dynamic_cast<const InternalError*>(&e)) return "InternalError";
  if (dynamic_cast<const Error*>(&e)) return "Error";
  if (auto se = dynamic_cast<const std::system_error*>(&e)) {
    const auto& cat = se->code().category();
    return cat == asio::error::get_ssl_category() || cat == asio::ssl::error::get_stream_category() ? "SSLError"
                                                                                                    : "SystemError";
  }
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Exception";
}

// Plain TCP, or TLS over TCP once `tls` is set (it then owns the socket).
struct ElectrumClient::Stream {
  explicit Stream(const asio::any_io_executor& ex) : socket(ex) {}

  tcp::socket socket;
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;

  // Once TLS is set up, the plain socket member has been moved from. Cancelling and closing must
  // go through here to reach the live socket.
  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

  asio::awaitable<std::tuple<std::error_code, size_t>> read_some(std::span<char> buf) {
    if (tls) return tls->async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    return socket.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  }
  // Only a reference to the data is kept, so the string must stay alive and unchanged until the
  // write completes.
  asio::awaitable<std::tuple<std::error_code, size_t>> write(const std::string& data) {
    if (tls) return asio::async_write(*tls, asio::buffer(data), use_tuple);
    return asio::async_write(socket, asio::buffer(data), use_tuple);
  }
};

// Shared between connect() and the open task, which may outlive connect() after a time-out.
struct ElectrumClient::OpenState {
  // The timer never expires by itself at this setting; it serves as an event that cancel()
  // signals. _recv_done and _drain work the same way.
  explicit OpenState(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()), resolver(ex) {}
  asio::steady_timer done;
  tcp::resolver resolver;
  // The open task sets finished and ok, connect() sets abandoned. Whichever side comes second
  // reads the other's flag and so knows who has to clean up.
  bool finished = false;
  bool abandoned = false;
  bool ok = false;
};

ElectrumClient::ElectrumClient(asio::any_io_executor ex, std::string host_, uint16_t port_, bool use_ssl_)
    : host(std::move(host_)),
      port(port_),
      use_ssl(use_ssl_),
      _ex(ex),
      _stream(std::make_unique<Stream>(ex)),
      _watch_timer(ex),
      _recv_done(ex, Clock::time_point::max()),
      _ping_timer(ex),
      _drain(ex, Clock::time_point::max()) {
  // Looked up at each notification, so the owner may set its callbacks at any time.
  _pending.on_header = [this](const Json& header) {
    if (on_header) on_header(header);
  };
  _pending.on_address = [this](const Json& scripthash, const Json& status) {
    if (on_address) on_address(scripthash, status);
  };
}

ElectrumClient::~ElectrumClient() = default;

// Runs detached, so failures end up in st->ok instead of leaving the task. The self pointer keeps
// the client alive if its owner lets go meanwhile.
asio::awaitable<void> ElectrumClient::_open(std::shared_ptr<OpenState> st) {
  auto self = shared_from_this();
  try {
    auto [rec, endpoints] = co_await st->resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) throw std::system_error(rec);
    // This value stands if the resolver returns an empty list and the loop never runs.
    std::error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      if (st->abandoned) break;
      std::error_code ignored;
      // Closing drops the socket of the previous attempt; async_connect then opens a new one of
      // the right family, so IPv4 and IPv6 endpoints can follow each other.
      _stream->socket.close(ignored);
      std::tie(cec) = co_await _stream->socket.async_connect(entry.endpoint(), use_tuple);
      if (!cec) break;
    }
    // An abandoned open may have connected without error, so it needs an error code of its own.
    if (cec || st->abandoned) throw std::system_error(cec ? cec : asio::error::operation_aborted);
    _stream->socket.set_option(tcp::no_delay(true));

    if (use_ssl) {
      auto& s = *_stream;
      s.ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      s.ctx->set_default_verify_paths();
      if (!extra_ca_pem.empty()) s.ctx->add_certificate_authority(asio::buffer(extra_ca_pem));
      s.ctx->set_verify_mode(asio::ssl::verify_peer);
      s.tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(s.socket), *s.ctx);
      SSL* ssl = s.tls->native_handle();
      std::error_code not_ip;
      // The parse result is unused; it only tells an IP literal from a name. A name is sent as SNI
      // and matched as a host name, a literal is matched against the certificate's IP entries.
      // Both have to be set before the handshake, which does the checking.
      asio::ip::make_address(host, not_ip);
      bool named = not_ip ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1
                          : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
      if (!named) throw ConnectionError("cannot check the certificate against " + host);
      auto [hec] = co_await s.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) throw std::system_error(hec);
    }
    st->ok = !st->abandoned;
  } catch (const std::exception&) {
    st->ok = false;
  }
  st->finished = true;
  // connect() has already returned false in this case, so nobody waits on the timer and the stream
  // has to be closed here.
  if (st->abandoned) {
    _close_stream();
  } else {
    st->done.cancel();
  }
}

asio::awaitable<bool> ElectrumClient::connect() {
  try {
    auto self = shared_from_this();
    if (_opened) co_return false;  // one client, one connection
    _opened = true;

    auto st = std::make_shared<OpenState>(_ex);
    st->done.expires_after(timers.connect);
    asio::co_spawn(_ex, _open(st), asio::detached);
    // The flag is tested first because cancel() wakes only waiters already present. If the open
    // task had finished earlier, waiting now would last the full limit.
    if (!st->finished) co_await st->done.async_wait(use_tuple);
    if (!st->finished) {
      // Out of time: stop whatever step is running; the open task closes the stream.
      st->abandoned = true;
      // The running step may be the name lookup or a socket operation, so both are stopped.
      st->resolver.cancel();
      std::error_code ignored;
      _stream->lowest().close(ignored);
      co_return false;
    }
    if (!st->ok) co_return false;

    // Both flags precede the spawn: the receive loop and send() test _connected, and disconnect()
    // must see a receive task that has not started yet. The loop has to be running before the
    // handshake, since it delivers the reply.
    _connected = true;
    _recv_running = true;
    asio::co_spawn(_ex, _recv_loop(), asio::detached);
    // (Arguments built outside co_await: g++ 12 miscompiles literals inside it.)
    std::string method = "server.version";
    Json hello = Json::array({CLIENT_NAME, PROTOCOL_VERSION});
    auto version = co_await send(std::move(method), std::move(hello));
    asio::co_spawn(_ex, _ping_loop(), asio::detached);
    if (on_connected) on_connected(version ? *version : Json());
    co_return true;
  } catch (const std::exception&) {
  }
  _connected = false;
  co_return false;
}

asio::awaitable<std::optional<Json>> ElectrumClient::send(std::string method, Json params) {
  if (!_connected) throw ConnectionError("Not connected");
  if (!params.is_array()) throw InvalidValue("params must be a JSON array");
  auto self = shared_from_this();
  uint64_t id = ++_id;
  std::string line = proto::write_request(id, method, params);

  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<proto::Reply> reply;
  };
  // Shared by this coroutine and the callback, so it stays valid whichever of them ends last. The
  // callback stores the reply before it cancels the timer, which lets the code below tell an
  // answer from a time-out.
  auto w = std::make_shared<Waiter>(_ex);
  w->timer.expires_at(Clock::time_point::max());
  // Registered before the write, because the reply can arrive while the write is still being
  // awaited.
  _pending.add(id, [w](proto::Reply r) {
    w->reply = std::move(r);
    w->timer.cancel();
  });

  try {
    co_await _write(std::move(line));
  } catch (...) {
    _pending.remove(id);  // nothing will ever answer it
    throw;
  }

  // The limit covers the wait for the reply only, not the write.
  w->timer.expires_after(timers.request);
  // A reply that came during the write has already cancelled the timer, and setting the new expiry
  // would make this wait last the whole limit. The flag test avoids that.
  if (!w->reply) co_await w->timer.async_wait(use_tuple);
  if (!w->reply) {
    // Without this a late reply would still find its callback. The end of the connection does not
    // wake waiting requests, so they too finish through this time-out.
    _pending.remove(id);
    throw TimeoutError("Timeout for " + method);
  }
  if (w->reply->error) throw Error(*w->reply->error);
  co_return std::move(w->reply->result);
}

// Below the mark this returns with the line merely queued; a later write failure then shows in the
// next call or as a missing reply. The error is never cleared, so once a write has failed all
// later ones fail at once.
asio::awaitable<void> ElectrumClient::_write(std::string line) {
  if (_write_error) throw ConnectionError(_write_error.message());
  _out += line;
  if (!_writing) {
    _writing = true;
    asio::co_spawn(_ex, _write_loop(), asio::detached);
  }
  // Cancelling _drain wakes all waiters together, and another request may have refilled the queue
  // by then, so the condition is tested again.
  while (!_write_error && _out.size() + _wbuf.size() > HIGH_WATER) {
    ++_drain_waiters;
    co_await _drain.async_wait(use_tuple);
    --_drain_waiters;
  }
  if (_write_error) throw ConnectionError(_write_error.message());
}

// The only writer of the stream: concurrent requests append to _out and this task flushes
// them in order, so lines never interleave.
asio::awaitable<void> ElectrumClient::_write_loop() {
  auto self = shared_from_this();
  while (!_out.empty()) {
    // The buffer being written must not move or change, so new requests append to _out while _wbuf
    // is in flight. _wbuf is empty at this point, and swapping reuses the memory of both strings.
    std::swap(_out, _wbuf);
    auto [ec, n] = co_await _stream->write(_wbuf);
    _wbuf.clear();
    if (ec) {
      _write_error = ec;
      _out.clear();
      break;
    }
    if (_drain_waiters) _drain.cancel();
  }
  // No suspension lies between finding _out empty and clearing this flag. A line queued later
  // therefore sees no writer and starts one.
  _writing = false;
  if (_drain_waiters) _drain.cancel();
}

asio::awaitable<std::optional<std::string_view>> ElectrumClient::_read_line() {
  if (_cancelled) throw RecvEnd{"cancelled"};
  _timed_out = false;
  _deadline = Clock::now() + timers.silence;
  _in_read = true;
  // Clears the flag on every way out, exceptions included, so the watchdog does not count the time
  // spent handling a line as silence.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{_in_read};
  for (;;) {
    // One read can bring several lines; those already buffered are returned before the socket is
    // touched again.
    if (auto line = _framer.next()) co_return line;
    if (_eof) co_return std::nullopt;
    auto [ec, n] = co_await _stream->read_some(_framer.prepare());
    // Bytes may arrive together with an error, so they are committed before the error is examined.
    _framer.commit(n);
    if (!ec) continue;
    // A TLS peer that closes without close_notify has still ended the stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      _eof = true;
      std::string_view last = _framer.rest();
      // A last line without its line feed is still delivered. The next call then finds _eof set
      // and reports the end.
      if (!last.empty()) co_return last;
      co_return std::nullopt;
    }
    // The watchdog's cancel also produces operation_aborted, so this test has to come first or a
    // silence would be reported as "cancelled".
    if (_timed_out) throw RecvEnd{"recv timeout (60s silence)"};
    if (_cancelled || ec == asio::error::operation_aborted) throw RecvEnd{"cancelled"};
    if (is_connection_error(ec)) throw RecvEnd{"connection error: " + ec.message()};
    throw std::system_error(ec);
  }
}

// Ends a line wait that has run past its deadline. Wakes at the deadline or earlier (never
// later) and re-arms, so reading a line costs no timer operation.
asio::awaitable<void> ElectrumClient::_watchdog() {
  auto self = shared_from_this();
  while (_recv_running) {
    auto now = Clock::now();
    // With a silence limit of 60 s, a wait begun at 0 s arms the timer for 60 s. If a line arrives
    // at 10 s, the next deadline is 70 s; the wake-up at 60 s finds it not yet reached and sleeps
    // until 70 s.
    if (_in_read && now >= _deadline && !_timed_out) {
      _timed_out = true;
      std::error_code ignored;
      _stream->lowest().cancel(ignored);
    }
    // The next line wait starts later than now, so its deadline is at least now + silence.
    _watch_timer.expires_at(_in_read && _deadline > now ? _deadline : now + timers.silence);
    co_await _watch_timer.async_wait(use_tuple);
  }
}

// The only reader of the stream, and the place where its end is turned into a reason text. Replies
// and notifications alike pass from here through _pending.
asio::awaitable<void> ElectrumClient::_recv_loop() {
  auto self = shared_from_this();
  std::string reason = "unknown";
  asio::co_spawn(_ex, _watchdog(), asio::detached);
  try {
    while (_connected) {
      auto line = co_await _read_line();
      if (!line) {
        reason = "server closed connection (EOF)";
        break;
      }
      // A line that parses to nothing is skipped and the connection goes on.
      if (auto msg = proto::parse_line(*line)) _pending.dispatch(std::move(*msg));
    }
  } catch (const RecvEnd& e) {
    reason = e.reason;
  } catch (const std::exception& e) {
    reason = failure_kind(e) + ": " + e.what();
  } catch (...) {
    reason = "Exception: unknown failure";
  }
  // Cleared before the timer is cancelled, so that the watchdog leaves its loop when it wakes. The
  // reason and _connected are also settled before the callback, which may read them.
  _recv_running = false;
  _watch_timer.cancel();
  last_disconnect_reason = reason;
  _connected = false;
  // Nobody reads this stream any more; closing it also fails a write stuck on a dead peer.
  _close_stream();
  if (on_disconnected) {
    // An exception leaving the callback would skip the cancel below, and disconnect() would go on
    // waiting for this task.
    try {
      on_disconnected();
    } catch (const std::exception&) {
    }
  }
  _recv_done.cancel();
}

asio::awaitable<void> ElectrumClient::_ping_loop() {
  auto self = shared_from_this();
  try {
    while (_connected) {
      // With the defaults, a ping every 25 s draws a reply well inside the 60 s silence limit, so
      // an idle but healthy connection is kept.
      _ping_timer.expires_after(timers.ping);
      auto [ec] = co_await _ping_timer.async_wait(use_tuple);
      if (ec || !_connected) co_return;
      std::string method = "server.ping";
      co_await send(std::move(method));
    }
  } catch (const std::exception&) {
    // A failed ping ends the keep-alive only; the receive loop decides about the connection.
  }
}

void ElectrumClient::_close_stream() {
  std::error_code ignored;
  auto& sock = _stream->lowest();
  // Several paths end here, so a second call must do nothing. TCP is closed directly, without a
  // TLS close_notify that could block on a dead peer.
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
}

// If the receive task is running, it calls on_disconnected itself before this method does so
// again; the owner's callback has to tolerate being called twice.
asio::awaitable<void> ElectrumClient::disconnect() {
  auto self = shared_from_this();
  _connected = false;
  _ping_timer.cancel();
  if (_recv_running) {
    // Set before the cancel, so a receive task that is between two reads also stops, at its next
    // _read_line.
    _cancelled = true;
    std::error_code ignored;
    _stream->lowest().cancel(ignored);
    // Let the receive task report "cancelled" before this call reports.
    while (_recv_running) co_await _recv_done.async_wait(use_tuple);
  }
  _close_stream();
  if (on_disconnected) on_disconnected();
}

// This and the wrappers below hand back the awaitable of send() without being coroutines. That
// works because send() takes its arguments by value, so nothing refers to locals that are gone
// when the caller awaits.
asio::awaitable<std::optional<Json>> ElectrumClient::get_server_info() { return send("server.features"); }

asio::awaitable<std::optional<Json>> ElectrumClient::get_block_header(int64_t h) {
  return send("blockchain.block.header", Json::array({h}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::get_block_headers(int64_t start, int64_t count) {
  return send("blockchain.block.headers", Json::array({start, count}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::subscribe_headers() {
  return send("blockchain.headers.subscribe");
}

asio::awaitable<std::optional<Json>> ElectrumClient::subscribe_address(std::string sh) {
  return send("blockchain.scripthash.subscribe", Json::array({std::move(sh)}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::get_address_history(std::string sh) {
  return send("blockchain.scripthash.get_history", Json::array({std::move(sh)}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::get_address_balance(std::string sh) {
  return send("blockchain.scripthash.get_balance", Json::array({std::move(sh)}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::get_address_utxos(std::string sh) {
  return send("blockchain.scripthash.listunspent", Json::array({std::move(sh)}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::get_transaction(std::string txid, bool verbose) {
  return send("blockchain.transaction.get", Json::array({std::move(txid), verbose}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::broadcast_transaction(std::string tx_hex) {
  return send("blockchain.transaction.broadcast", Json::array({std::move(tx_hex)}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::estimate_fee(int64_t blocks) {
  return send("blockchain.estimatefee", Json::array({blocks}));
}

asio::awaitable<std::optional<Json>> ElectrumClient::get_mempool_info() {
  try {
    std::string method = "mempool.get_info";
    // Awaited inside the try block: returning the awaitable, as the other wrappers do, would let
    // the failure surface in the caller.
    co_return co_await send(std::move(method));
  } catch (const std::exception&) {
  }
  co_return Json::object();
}

}  // namespace zut
