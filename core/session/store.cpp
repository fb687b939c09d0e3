// WalletStore: the one owner of a wallet's file, password and saves.
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/files.h"
#include "core/session.h"

namespace zut {

void SaveTracker::start(std::function<void()> job) {
  {
    std::lock_guard lock(_mutex);
    ++_running;
  }
  // Beware: the job runs in its own saver thread.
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

WalletStore::WalletStore(ZUTWallet& wallet) : _wallet(wallet) {}

WalletStore::~WalletStore() { _saves.wait_all(); }

void WalletStore::attach(std::string path, std::string password, std::unique_ptr<WalletLock> lock) {
  std::lock_guard guard(_mutex);
  _path = std::move(path);
  _password = std::move(password);
  _lock = std::move(lock);
}

void WalletStore::save_as(const std::string& path, const std::string& password) {
  // No save of the old file or under the old password comes after this one.
  std::unique_lock rewrite(_rewrite);
  const std::string current = this->path();
  std::unique_ptr<WalletLock> lock;
  // The store already holds the lock of its own file; a second one would refuse.
  const bool same = !current.empty() && same_file(path, current);
  if (!same) lock = WalletLock::acquire(path);
  _wallet.save(path, password);
  std::lock_guard guard(_mutex);
  if (!same) {
    _lock = std::move(lock);  // the old file's lock goes
    _path = path;
  }
  _password = password;
}

void WalletStore::save_as(const std::string& path) { save_as(path, _target().second); }

bool WalletStore::has_password(const std::string& password) const {
  std::lock_guard guard(_mutex);
  return password == _password;
}

bool WalletStore::has_file() const {
  std::lock_guard guard(_mutex);
  return !_path.empty();
}

std::string WalletStore::path() const {
  std::lock_guard guard(_mutex);
  return _path;
}

std::pair<std::string, std::string> WalletStore::_target() const {
  std::lock_guard guard(_mutex);
  return {_path, _password};
}

// The file as it is now, under its password. Without a lock of its own the store takes the
// file's for the write: no other program writes it meanwhile.
SaveOutcome WalletStore::_write() const {
  std::shared_lock rewrite(_rewrite);
  const auto [path, password] = _target();
  SaveOutcome outcome{path, std::nullopt};
  try {
    if (path.empty()) throw Error("no wallet file");
    if (holds_lock_of(path)) {
      _wallet.save(path, password);
    } else {
      // One save at a time holds the borrowed lock: a second would find the file in use.
      std::lock_guard one(_borrowed);
      auto lock = WalletLock::acquire(path);
      _wallet.save(path, password);
    }
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

bool WalletStore::holds_lock_of(const std::string& path) const {
  std::lock_guard guard(_mutex);
  return _lock && path == _path;
}

void WalletStore::save() {
  const SaveOutcome outcome = _write();
  if (on_saved) on_saved(outcome);
  if (outcome.error) throw Error(*outcome.error);
}

void WalletStore::save_in_background(std::function<void(const SaveOutcome&)> done) {
  _saves.start([this, done = std::move(done)] {
    const SaveOutcome outcome = _write();
    if (on_saved) on_saved(outcome);
    if (done) done(outcome);
  });
}

// Beware: runs in the loop thread; the save itself runs in a saver thread.
asio::awaitable<void> WalletStore::save_from_loop() {
  auto ex = co_await asio::this_coro::executor;
  auto error = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [this, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        save_in_background([ex, h](const SaveOutcome& o) { asio::post(ex, [h, error = o.error] { (*h)(error); }); });
      },
      asio::use_awaitable);
  if (error) throw SaveFailed(*error);
}

void WalletStore::wait_all() { _saves.wait_all(); }

size_t WalletStore::backup(const std::string& dest, bool replace) const {
  const auto [path, password] = _target();
  return _wallet.backup(path, dest, password, replace);
}

void WalletStore::check_password(const std::string& password) const { ZUTWallet::check_password(path(), password); }

void WalletStore::change_password(const std::string& old_password, const std::string& new_password) {
  // Saves under way finish with the old password first, and none starts until the new one is set.
  std::unique_lock rewrite(_rewrite);
  const std::string file = path();
  _wallet.change_password(file, old_password, new_password);
  std::lock_guard guard(_mutex);
  _password = new_password;
}

}  // namespace zut
