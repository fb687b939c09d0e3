// Background saves of the wallet file, counted so that the program can wait for them at exit.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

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

// Where the open wallet is written. The save function the bridge keeps for the run reads it at
// each save, so the wallet can move to another file ("Save the wallet as…") while saves run.
class SaveTarget {
 public:
  void set(std::string path, std::string password);
  // (path, password); the path is empty while the wallet has no file.
  std::pair<std::string, std::string> get() const;

 private:
  mutable std::mutex _mutex;
  std::string _path;
  std::string _password;
};

}  // namespace zut
