// Running coroutines in tests: the test thread plays the loop thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/network.h"

namespace zut::test {

using namespace std::chrono_literals;

// The connection's timers for tests: the rhythm scaled down (pings, the manager's polls and
// pauses), so a test goes quickly, and the limits a healthy exchange must stay within left far
// above the slowest exchange of the suite (a reply of 100,000 history entries, sanitized, on a
// loaded machine, takes seconds). A test about a time-out sets the limit it waits for itself,
// short, and asserts only the time-out's effect.
inline NetTimers fast_timers() {
  NetTimers t;
  t.connect = 60s;
  t.request = 60s;
  t.silence = 120s;
  t.ping = 250ms;
  t.poll = 20ms;
  t.pause = 50ms;
  return t;
}

// The short limits of a test about a time-out: the test waits for one of them to fire.
inline NetTimers timeout_timers() {
  NetTimers t = fast_timers();
  t.request = 2000ms;
  t.silence = 3000ms;
  return t;
}

// The manager's endless loop over `list`, to be spawned beside the work that uses it. Runs on
// the loop thread.
inline asio::awaitable<void> run_manager(NetworkManager& m, std::vector<ServerEntry> list) {
  co_await m.start(std::move(list));
}

// Runs `a` on `io` until it finishes (other tasks keep their place for the next run);
// returns its value or rethrows its failure. The limit only bounds a failing test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit = 180s) {
  struct State {
    bool done = false;
    std::exception_ptr err;
    std::optional<T> value;
  };
  auto st = std::make_shared<State>();
  asio::co_spawn(io, std::move(a), [st, &io](std::exception_ptr e, T v) {
    st->done = true;
    st->err = e;
    if (!e) st->value = std::move(v);
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!st->done) throw std::runtime_error("test coroutine did not finish in time");
  if (st->err) std::rethrow_exception(st->err);
  return std::move(*st->value);
}

inline void run(asio::io_context& io, asio::awaitable<void> a, std::chrono::milliseconds limit = 180s) {
  auto st = std::make_shared<std::pair<bool, std::exception_ptr>>();
  asio::co_spawn(io, std::move(a), [st, &io](std::exception_ptr e) {
    *st = {true, e};
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!st->first) throw std::runtime_error("test coroutine did not finish in time");
  if (st->second) std::rethrow_exception(st->second);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` on the loop every few milliseconds; false when `limit` passes first. The limit
// only bounds a failing test: it is far beyond what the awaited event takes on a loaded machine.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 120s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

}  // namespace zut::test
