// Background saves of the wallet file, counted so that the program can wait for them at exit.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace zut {

class SaveTracker {
 public:
  // Runs job in a new worker thread.
  void start(std::function<void()> job);
  // Blocks until every started job has finished and been destroyed with all it held.
  void wait_all();

 private:
  std::mutex _mutex;
  std::condition_variable _idle;
  int _running = 0;
};

// The process's one tracker, shared by the window and the bridge.
SaveTracker& save_tracker();

}  // namespace zut
