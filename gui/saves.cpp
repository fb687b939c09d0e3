#include "gui/saves.h"

#include <thread>

namespace zut {

void SaveTracker::start(std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    ++_running;
  }
  // Beware: the job runs in its own saver thread, not in the GUI thread.
  std::thread([this, job = std::move(job)]() mutable {
    job();
    // What the job holds (a paused payment, a loop's executor) goes before anyone is told.
    job = nullptr;
    std::lock_guard lock(_mutex);
    if (--_running == 0) _idle.notify_all();
  }).detach();
}

void SaveTracker::wait_all() {
  std::unique_lock lock(_mutex);
  _idle.wait(lock, [this] { return _running == 0; });
}

void SaveTarget::set(std::string path, std::string password) {
  std::lock_guard lock(_mutex);
  _path = std::move(path);
  _password = std::move(password);
}

std::pair<std::string, std::string> SaveTarget::get() const {
  std::lock_guard lock(_mutex);
  return {_path, _password};
}

SaveTracker& save_tracker() {
  static SaveTracker tracker;
  return tracker;
}

}  // namespace zut
