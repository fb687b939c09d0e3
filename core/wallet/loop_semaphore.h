// Event-loop locks: a counting semaphore on the loop, as Asio 1.22 offers none of its own.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <atomic>
#include <cstddef>
#include <thread>

namespace zut {

// `permits` tasks may hold it at once; with one permit it is a mutex for loop tasks. Waiters
// are served in the order they came. Loop thread only: it orders tasks, not threads.
class LoopSemaphore {
 public:
  LoopSemaphore(const asio::any_io_executor& ex, size_t permits) : _taken(ex, permits) {}

  // Waits until a permit is free and takes it. Runs on the loop thread.
  asio::awaitable<void> acquire();
  [[nodiscard]] bool try_acquire() {
    _on_loop_thread();
    return _taken.try_send();
  }
  // The handler takes the error code of a closed channel too, which never happens here.
  void release() {
    _taken.try_receive([](auto...) {});
  }

 private:
  // Asserts that every taker runs on the thread of the first.
  void _on_loop_thread();

  // One buffered message per permit taken, so a full buffer makes the next sender wait.
  asio::experimental::channel<void()> _taken;
  std::atomic<std::thread::id> _thread{};
};

// Gives a taken permit back when it goes out of scope, however the task ends.
class Permit {
 public:
  explicit Permit(LoopSemaphore& s) : _s(&s) {}
  ~Permit() { _s->release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  LoopSemaphore* _s;
};

}  // namespace zut
