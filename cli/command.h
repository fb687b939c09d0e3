// What every command of zut-wallet-cli shares: its checked arguments, its entry in a group's
// table, and the readers of argument values. One JSON object on success (exit 0), "error:
// MESSAGE" on failure (exit 1), a usage line on bad usage (exit 2).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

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

// One command: how it is called, what it does, and the shape of its arguments, which main checks
// before the command runs (and so before any password is read).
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
  json (*run)(const Args&) = nullptr;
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

// Every command can be explained, and its example runs that command. Each group asserts it of
// its table.
constexpr bool well_formed(const Command& c) {
  const bool runs_it = c.example.starts_with(c.name) &&
                       (c.example.size() == c.name.size() || c.example[c.name.size()] == ' ');
  return !c.summary.empty() && runs_it && c.min_args <= c.max_args && c.run;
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

// The password: ZUT_WALLET_PASSWORD when set, else one line of standard input. Never an argument,
// which other users could read from the process list.
std::string read_password();

// How long one request waits for the server's reply: ZUT_REQUEST_TIMEOUT seconds when set (a
// slow server or link may need more), else the built-in limit.
std::chrono::milliseconds request_limit();

}  // namespace zut::cli
