// What every command of zut-wallet-cli shares: its checked arguments, its entry in a group's
// table with what it needs, the context that main opens those needs in, and the readers of
// argument values. One JSON object on success (exit 0), "error: MESSAGE" on failure (exit 1), a
// usage line on bad usage (exit 2).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace zut {
class WalletLock;
class WalletStore;
class ZUTWallet;
}  // namespace zut

namespace zut::cli {

using json = nlohmann::ordered_json;

// Bad usage: what is wrong, shown above the command's usage line.
struct Usage {
  std::string problem;
};

// A command's arguments, already checked against its entry.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // --name value
  std::vector<std::string> flags;              // --name

  const std::string& at(size_t i) const {
    if (i >= positional.size()) throw Usage{"missing argument"};
    return positional[i];
  }
};

class Context;

// What a command does with the wallet file FILE, its first argument. Its context does it once,
// for the body; see Context.
enum class WalletFile {
  none,
  open,         // read with the password; never saved
  open_locked,  // the file's lock, then the password and the file; the lock is held to the end
  // Read with the password, without the lock; a save takes it for the write alone: a long run
  // over the network that saves only what it found holds up nobody meanwhile.
  open_lock_to_save,
  // A new file: its lock, then the refusal of an existing file, before the body runs; the
  // password when asked. The body makes the wallet and hands it over (Context::adopt).
  create,
};

// One command: how it is called, what it does, the shape of its arguments, which main checks
// before the command runs (and so before any password is read), and what it needs.
struct Command {
  std::string_view name;
  std::string_view args;     // after the name, as the usage line shows them
  std::string_view summary;  // one line: what it does
  std::string_view example;  // a whole run, without the program's name
  size_t min_args = 0;       // positional arguments
  size_t max_args = 0;
  std::string_view options = "";   // "--name VALUE" options it takes, space-separated
  std::string_view flags = "";     // "--name" flags it takes, space-separated
  std::string_view required = "";  // options it cannot do without
  int kind_at = -1;                // the positional argument that is an address kind, if any
  WalletFile wallet = WalletFile::none;
  bool server = false;  // HOST:PORT (after FILE, or first) and --tls, read before the body runs
  json (*run)(const Args&, Context&) = nullptr;
};

// Whether `word` is one of the space-separated `list`.
constexpr bool listed(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const size_t sp = list.find(' ');
    if (list.substr(0, sp) == word) return true;
    list.remove_prefix(sp == std::string_view::npos ? list.size() : sp + 1);
  }
  return false;
}

// Every command can be explained, its example runs that command, and the arguments its needs
// read are always there (FILE, HOST:PORT after it, --tls). Each group asserts it of its table.
constexpr bool well_formed(const Command& c) {
  const bool runs_it = c.example.starts_with(c.name) &&
                       (c.example.size() == c.name.size() || c.example[c.name.size()] == ' ');
  const size_t needed = (c.wallet != WalletFile::none ? 1 : 0) + (c.server ? 1 : 0);
  const bool takes_needs = c.min_args >= needed && (!c.server || listed(c.flags, "--tls"));
  return !c.summary.empty() && runs_it && c.min_args <= c.max_args && takes_needs && c.run;
}

constexpr bool well_formed(std::span<const Command> table) {
  return std::all_of(table.begin(), table.end(), [](const Command& c) { return well_formed(c); });
}

// The examples' phrase: the first of the BIP39 test vectors.
#define ZUT_CLI_EXAMPLE_PHRASE \
  "\"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about\""

// The groups' tables, each beside its commands' bodies; main joins them in the help's order.
std::span<const Command> key_commands();      // keys.cpp
std::span<const Command> wallet_commands();   // wallet.cpp
std::span<const Command> label_commands();    // labels.cpp
std::span<const Command> payment_commands();  // payments.cpp
std::span<const Command> network_commands();  // network.cpp

// ---- Reading arguments ----

std::optional<std::string> option(const Args& a, const std::string& name);
bool has_flag(const Args& a, const std::string& flag);
// InvalidValue "Invalid WHAT: TEXT" unless the whole text is a decimal integer.
int64_t parse_int(const std::string& text, const std::string& what);
// Coins as a plain decimal number with at most 8 decimals, the same rule as the send dialog;
// base units out.
int64_t parse_coins(const std::string& text);
std::optional<AddressKind> coin_type_option(const Args& a);

json or_null(const std::optional<int64_t>& v);
json or_null(const std::optional<std::string>& v);

// How long one request waits for the server's reply: ZUT_REQUEST_TIMEOUT seconds when set (a
// slow server or link may need more), else the built-in limit.
std::chrono::milliseconds request_limit();

// ---- The context ----

// What a command needs, as its entry says, opened once by main for the body: the server's
// address, the wallet file's lock, the password, the wallet and the store of its file. The body
// asks; the first ask opens, so that a body checks its own arguments first and refuses bad ones
// before any password is read. The lock, where the command holds one, comes before the password
// (a user hears that the file is in use before typing a password), the password before the file.
// Once the wallet is open, its store keeps the path, the password and the lock.
class Context {
 public:
  // Reads HOST:PORT (InvalidValue for a bad one); for a new file, takes its lock and refuses an
  // existing file ("File already exists: FILE").
  Context(const Command& command, const Args& args);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& file() const;  // FILE
  // The password, read once before the wallet opens: ZUT_WALLET_PASSWORD when set, else one line
  // of standard input, never an argument, which other users could read from the process list.
  // Under the file's lock when the command holds it.
  std::string password();
  // The wallet of FILE, opened once with the password.
  ZUTWallet& wallet();
  // The store of the wallet's file, once the wallet is open (or adopted).
  WalletStore& store();
  // A new file: the wallet the body made becomes wallet(), for save() to write.
  ZUTWallet& adopt(std::unique_ptr<ZUTWallet> made);
  // Writes the wallet to FILE with the password, under the file's lock (borrowed for the write
  // when the command holds none).
  void save();
  // Saves when the book no longer holds `book` addresses: a refused payment may still have made a
  // change address, and a sync may have found addresses by scanning ahead; keep them on disk.
  void save_if_book_changed(size_t book);

  const std::string& host() const { return _host; }
  uint16_t port() const { return _port; }
  bool tls() const { return _tls; }

 private:
  const std::string& argument(size_t i) const;
  void lock();
  // Hands the file, the password and the lock to the store of the wallet just opened.
  void attach();

  const Command& _command;
  const Args& _args;
  std::string _host;
  uint16_t _port = 0;
  bool _tls = false;
  std::unique_ptr<WalletLock> _lock;
  std::optional<std::string> _password;
  std::unique_ptr<ZUTWallet> _wallet;
  std::unique_ptr<WalletStore> _store;  // goes before the wallet it saves
};

}  // namespace zut::cli
