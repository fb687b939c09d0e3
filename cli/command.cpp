#include "cli/command.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "core/amount.h"
#include "core/common.h"
#include "core/network.h"

namespace zut::cli {

std::optional<std::string> option(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  return it == a.options.end() ? std::nullopt : std::optional(it->second);
}

bool has_flag(const Args& a, const std::string& flag) {
  return std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end();
}

int64_t parse_int(const std::string& text, const std::string& what) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw InvalidValue("Invalid " + what + ": " + text);
  return v;
}

int64_t parse_coins(const std::string& text) {
  auto units = parse_amount(text);
  if (!units) throw InvalidValue("Invalid amount: " + text + " (a decimal number of coins, at most 8 decimals)");
  return *units;
}

std::optional<AddressKind> coin_type_option(const Args& a) {
  auto text = option(a, "--coin-type");
  return text ? parse_kind(*text) : std::nullopt;
}

json or_null(const std::optional<int64_t>& v) { return v ? json(*v) : json(); }
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

std::string read_password() {
  if (const char* env = std::getenv("ZUT_WALLET_PASSWORD")) return env;
  std::string line;
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No password: set ZUT_WALLET_PASSWORD or give it on standard input");
  return line;
}

std::chrono::milliseconds request_limit() {
  const char* env = std::getenv("ZUT_REQUEST_TIMEOUT");
  if (!env) return NetTimers{}.request;
  const std::string text = env;
  const bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  const int seconds = digits ? std::stoi(text) : 0;
  if (seconds < 1 || seconds > 3600)
    throw InvalidValue("ZUT_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"" + text + "\"");
  return std::chrono::seconds(seconds);
}

}  // namespace zut::cli
