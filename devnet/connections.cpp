#include "devnet/server_impl.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zut::devnet {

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

}  // namespace zut::devnet
