/*
 * Turns the command table into help text and checks typed words against its entries. check_args
 * sorts the words into positional arguments, options and flags, then applies the entry's rules,
 * throwing Usage at the first that fails. usage_error puts such a message on standard error with
 * the fitting usage line and returns 2, while help looks a name up and prints to standard output.
 * The table is handed in by the caller, and no command is run from here.
 */
#include "cli/usage.h"

#include <algorithm>
#include <iostream>

#include "core/common.h"

namespace zut::cli {

namespace {

// `help` itself is no entry of the table; the usage line and the help name it after them.
constexpr std::string_view HELP_USAGE = "help [COMMAND]";

// The separating space is left out for a command without arguments, so its line has no trailing
// blank.
std::string usage_line(const Command& c) {
  return "usage: zut-wallet-cli " + std::string(c.name) + (c.args.empty() ? "" : " ") + std::string(c.args);
}

// Every command, on standard output.
void print_help(Table all) {
  // ZUT_VERSION is joined to its neighbours as adjacent literals, so it must be a macro that
  // expands to a string literal.
  std::cout << "zut-wallet-cli " ZUT_VERSION ": the core of ZUT Wallet from the shell.\n\n";
  print_usage(all, std::cout);
  std::cout << "\nCommands:\n";
  for (const Command* c : all)
    std::cout << "  " << c->name << (c->args.empty() ? "" : " ") << c->args << "\n      " << c->summary << '\n';
  std::cout << "  " << HELP_USAGE << "\n      This list, or one command's usage and an example.\n"
            << "  --version\n      The program's version.\n\n"
            << "Before the command:\n  " << DEVNET
            << "\n      The local network (zut-devnet) instead of the main one: its addresses (d..., zutdev1...),\n"
            << "      its genesis block. A wallet file opens only on the network it was made for.\n\n"
            << "KIND is p2pkh, p2wpkh or p2pq; COINS a decimal number with at most 8 decimals.\n"
            << "A wallet password comes from ZUT_WALLET_PASSWORD, or else one line of standard input.\n"
            << "A request waits 15 seconds for the server's reply, or ZUT_REQUEST_TIMEOUT seconds (1 to 3600).\n"
            << "Exit status: 0 done (one JSON object on standard output; the file itself for history --csv\n"
            << "and for labels-export without OUT), 1 refused or failed (\"error: MESSAGE\" on standard error),\n"
            << "2 bad usage (a usage line on standard error).\n";
}

// Only 1 takes the singular: "0 arguments", "1 argument", "2 arguments".
std::string arguments(size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

}  // namespace

// The match is exact, with no prefixes or case folding. An unknown name gives nullptr, which the
// caller must test; "help" gives it too, as it has no entry.
const Command* find_command(Table all, std::string_view name) {
  for (const Command* c : all)
    if (c->name == name) return c;
  return nullptr;
}

void print_usage(Table all, std::ostream& out) {
  out << "usage: zut-wallet-cli COMMAND ARGS... (commands:";
  for (const Command* c : all) out << ' ' << c->name;
  out << ")\n       zut-wallet-cli " << DEVNET << " COMMAND ARGS... (on the local network, zut-devnet)"
      << "\n       zut-wallet-cli " << HELP_USAGE << " | COMMAND --help | --version\n";
}

void print_help(const Command& c) {
  std::cout << usage_line(c) << '\n' << c.summary << "\nexample: zut-wallet-cli " << c.example << '\n';
}

// The arguments after the command's name, against its entry; Usage when they do not fit.
Args check_args(const Command& c, const std::vector<std::string>& words) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only a leading "--" marks an option, so a word such as "-5" counts as a positional argument.
    if (!w.starts_with("--")) {
      a.positional.push_back(w);
    } else if (w == DEVNET || w.starts_with(std::string(DEVNET) + "=")) {
      // Recognised here, with or without "=", only to explain where it belongs; otherwise the user
      // would read "unknown option".
      throw Usage{std::string(DEVNET) + " goes before the command: zut-wallet-cli " + std::string(DEVNET) + " " +
                  std::string(c.name) + " ..."};
    } else if (listed(c.options, w)) {
      if (i + 1 >= words.size()) throw Usage{w + " needs a value"};
      // The next word is taken whatever it looks like: "--label --message" makes "--message" the
      // label. The increment keeps the value from being read again as a word of its own. A
      // repeated option keeps its last value.
      a.options[w] = words[++i];
    } else if (listed(c.flags, w)) {
      a.flags.push_back(w);
    } else {
      throw Usage{"unknown option " + w};
    }
  }
  const size_t n = a.positional.size();
  if (n < c.min_args || n > c.max_args) {
    const std::string takes = c.min_args == c.max_args ? arguments(c.min_args)
                                                       : std::to_string(c.min_args) + " or " + arguments(c.max_args);
    throw Usage{std::string(c.name) + " takes " + takes + ", not " + std::to_string(n)};
  }
  // Walks the names, which must be separated by exactly one space. From "--to --amount" the first
  // pass takes "--to" and drops five characters. For the last name find gives npos, so substr
  // takes the rest, and std::min keeps remove_prefix from running past the end.
  for (std::string_view r = c.required; !r.empty();) {
    const std::string name(r.substr(0, r.find(' ')));
    if (!a.options.count(name)) throw Usage{std::string(c.name) + " needs " + name};
    r.remove_prefix(std::min(r.size(), name.size() + 1));
  }
  auto kind = [](const std::string& text) {
    if (!parse_kind(text)) throw Usage{"unknown address kind " + text + " (p2pkh, p2wpkh or p2pq)"};
  };
  // A negative kind_at means that no positional argument is a kind. The index needs no bounds test
  // as long as it is below the entry's min_args, because the count was checked above.
  if (c.kind_at >= 0) kind(a.positional[static_cast<size_t>(c.kind_at)]);
  // Commands may rely on these two checks: cmd_wallet_new_address dereferences its parsed kind
  // without testing it.
  if (auto it = a.options.find("--coin-type"); it != a.options.end()) kind(it->second);
  return a;
}

// The problem can quote words the user typed, so it goes through printable: a control character in
// an argument shows as an escape and does not reach the terminal.
int usage_error(Table all, const std::string& problem, const Command* c) {
  std::cerr << "zut-wallet-cli: " << printable(problem) << '\n';
  if (c)
    std::cerr << usage_line(*c) << '\n';
  else
    print_usage(all, std::cerr);
  return 2;
}

int help(Table all, const std::vector<std::string>& words) {
  if (words.empty()) {
    print_help(all);
    return 0;
  }
  if (words.size() > 1) return usage_error(all, "help takes one command", nullptr);
  // Must come before the lookup: "help" is not in the table, and "help help" would otherwise be
  // refused as an unknown command.
  if (words[0] == "help") {
    print_help(all);
    return 0;
  }
  const Command* c = find_command(all, words[0]);
  if (!c) return usage_error(all, "no command " + words[0], nullptr);
  print_help(*c);
  return 0;
}

}  // namespace zut::cli
