// The usage lines and the help, and the check of a command's arguments against its entry.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace zut::cli {

// Every command, in the order the help lists them.
using Table = std::span<const Command* const>;

// The one option that comes before the command: the local network's parameters for the whole run.
inline constexpr std::string_view DEVNET = "--devnet";

const Command* find_command(Table all, std::string_view name);

// The program's usage lines.
void print_usage(Table all, std::ostream& out);
// One command's usage line, summary and example, on standard output.
void print_help(const Command& c);

// The arguments after the command's name, against its entry; Usage when they do not fit.
Args check_args(const Command& c, const std::vector<std::string>& words);

// Bad usage: what is wrong, then the command's usage line (or the program's, without one), on
// standard error; returns the exit status, 2.
int usage_error(Table all, const std::string& problem, const Command* c);

// `help [COMMAND]`: the words after it.
int help(Table all, const std::vector<std::string>& words);

}  // namespace zut::cli
