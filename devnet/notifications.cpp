#include "devnet/server_impl.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"

namespace zut::devnet {

// ---- Notifications and the state file ------------------------------------------------------

// A notification cannot wait for a client that does not read: past the hard bound it ends the
// connection instead.
void Server::Impl::notify(Session& s, const std::string& line) {
  if (s.ending) return;
  auto drop = [](Session& o) {
    std::cerr << "zut-devnet: closed a connection whose client left " << with_separators(o.backlog()) << " bytes unread"
              << std::endl;
    o.close();
  };
  if (s.backlog() + line.size() > limits.output_drop) return drop(s);
  // All connections together: the one that has taken the least of its output goes first.
  for (;;) {
    size_t all = line.size();
    Session* most = nullptr;
    for (const auto& o : sessions) {
      if (o->closed) continue;
      all += o->backlog();
      if (!most || o->backlog() > most->backlog()) most = o.get();
    }
    if (all <= limits.all_output || !most) break;
    drop(*most);
    if (most == &s) return;
  }
  s.write(line);
}

// Tells every session what changed: the new tip to header subscribers, the new status of each
// subscribed scripthash whose history changed. Then the state goes to disk.
void Server::Impl::publish() {
  const bool tip_moved = chain.take_tip_changed();
  const std::set<std::string> touched = chain.take_touched();
  if (tip_moved) {
    const std::string line = dump({{"jsonrpc", "2.0"},
                                   {"method", "blockchain.headers.subscribe"},
                                   {"params", Json::array({tip_header()})}}) +
                             "\n";
    for (const auto& s : sessions)
      if (s->headers) notify(*s, line);
  }
  std::map<std::string, Json> statuses;
  for (const auto& s : sessions) {
    for (auto& [sh, last] : s->subscriptions) {
      if (s->ending) break;
      if (!touched.count(sh)) continue;
      auto it = statuses.find(sh);
      if (it == statuses.end()) it = statuses.emplace(sh, chain.status(sh)).first;
      if (it->second == last) continue;
      last = it->second;
      notify(*s, dump({{"jsonrpc", "2.0"},
                       {"method", "blockchain.scripthash.subscribe"},
                       {"params", Json::array({sh, last})}}) +
                     "\n");
    }
  }
  try {
    save_state();
  } catch (const std::exception& e) {
    std::cerr << "zut-devnet: " << e.what() << std::endl;
  }
}

void Server::Impl::save_state() const {
  if (opt.state_file.empty()) return;
  const std::filesystem::path target = resolve_path(opt.state_file);
  check_write_target(target, "Cannot write the state file");
  const std::string text = chain.to_state().dump();
  // As a wallet file is written: a temporary file of its own (mode 0600), renamed into place.
  try {
    write_file_atomically(target.string(), text, "Cannot write the state file");
  } catch (const std::filesystem::filesystem_error&) {
    throw InvalidValue("Cannot write the state file " + opt.state_file);
  } catch (const InvalidValue&) {
    throw InvalidValue("Cannot write the state file " + opt.state_file);
  }
}

}  // namespace zut::devnet
