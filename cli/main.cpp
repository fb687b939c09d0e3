// zut-wallet-cli: thin commands over the wallet core, in files by group (keys, wallet, labels,
// payments, network), each command's entry beside its body. One JSON object on success (exit 0),
// "error: MESSAGE" on failure (exit 1), a usage line on bad usage (exit 2). Every command's
// arguments are checked against its entry before it runs, so bad usage never gets as far as a
// password prompt; what the entry says it needs (a wallet file, its lock, a server) its Context
// opens for it, once. "--devnet" before the command runs it on the local network.
#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <iterator>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/usage.h"
#include "core/common.h"
#include "core/crypto.h"
#include "core/files.h"

using namespace zut;
using namespace zut::cli;

namespace {

// The order in which the help has always listed the commands. The groups interleave there (the
// offline payment, then the network, the links, the history), so this list orders the join.
constexpr std::string_view HELP_ORDER[] = {
    "mnemonic-new",       "mnemonic-check", "mnemonic-seed",  "derive",        "address",        "decode-address",
    "pq-keygen",          "pq-sign",        "pq-verify",      "wallet-create", "wallet-restore", "wallet-info",
    "wallet-new-address", "wallet-backup",  "wallet-phrase",  "wallet-passwd", "labels-export",  "labels-import",
    "labels-remove",      "build-tx",       "server-call",    "sync",          "send",           "uri-make",
    "uri-parse",          "history",        "quantum-report", "move-to-pq"};

// Every group's commands once, in HELP_ORDER. A command that the list and the tables do not
// both name once is a mistake of this program, told at every run.
std::vector<const Command*> join_tables() {
  const std::array groups = {key_commands(), wallet_commands(), label_commands(), payment_commands(),
                             network_commands()};
  std::vector<const Command*> all;
  size_t count = 0;
  for (const auto& group : groups) count += group.size();
  for (std::string_view name : HELP_ORDER)
    for (const auto& group : groups)
      for (const Command& c : group)
        if (c.name == name) all.push_back(&c);
  if (all.size() != std::size(HELP_ORDER) || count != all.size())
    throw std::logic_error("the command tables and the help's order do not name the same commands");
  return all;
}

// The body with the context its entry asks for. The wallet and the file's lock go before main
// prints the result.
json run(const Command& c, const Args& a) {
  Context ctx(c, a);
  return c.run(a, ctx);
}

}  // namespace

int main(int argc, char** argv) {
  use_private_umask();
  const std::vector<const Command*> table = join_tables();
  const std::vector<std::string> line(argv + 1, argv + argc);
  size_t at = 0;
  bool devnet = false;
  for (; at < line.size() && (line[at] == DEVNET || line[at].starts_with(std::string(DEVNET) + "=")); ++at) {
    if (line[at] != DEVNET) return usage_error(table, std::string(DEVNET) + " takes no value", nullptr);
    if (devnet) return usage_error(table, std::string(DEVNET) + " is given twice", nullptr);
    devnet = true;
  }
  if (at == line.size()) {
    print_usage(table, std::cerr);
    return 2;
  }
  // Before anything reads an address, a key or a genesis: every default network follows it.
  if (devnet) use_network(ZUT_DEVNET);
  const std::string first = line[at];
  const std::vector<std::string> words(line.begin() + static_cast<std::ptrdiff_t>(at) + 1, line.end());
  if (first == "help" || first == "--help") return help(table, words);
  if (first == "--version") {
    if (!words.empty()) return usage_error(table, "--version takes no arguments", nullptr);
    std::cout << "zut-wallet-cli " ZUT_VERSION "\n";
    return 0;
  }
  const Command* cmd = find_command(table, first);
  if (!cmd) return usage_error(table, "unknown command " + first, nullptr);
  // Help wins over anything else wrong on the line.
  if (std::find(words.begin(), words.end(), "--help") != words.end()) {
    print_help(*cmd);
    return 0;
  }
  Args args;
  try {
    args = check_args(*cmd, words);
  } catch (const Usage& u) {
    return usage_error(table, u.problem, cmd);
  }
  try {
    request_limit();  // a bad setting is told before any password is read
    // A command that writes its own output (not JSON) returns a discarded value.
    const json result = run(*cmd, args);
    if (!result.is_discarded()) std::cout << result.dump() << '\n';
    return 0;
  } catch (const Usage& u) {
    return usage_error(table, u.problem, cmd);
  } catch (const std::exception& e) {
    // Errors quote outside text (a link, a server's reply): never raw bytes on a terminal.
    std::cerr << "error: " << printable(e.what()) << '\n';
    return 1;
  }
}
