/*
 * Reads and checks the values given to a command, and opens on demand what its table entry says it
 * needs. Server address and new-file checks happen when the context is built; the password, wallet
 * and store follow at the first request. Opening or adopting a wallet moves the password and any
 * held lock into the store, through which later saves go. Bad input raises InvalidValue, while a
 * body asking for something its entry does not declare raises logic_error.
 */
#include "cli/command.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/amount.h"
#include "core/common.h"
#include "core/network.h"
#include "core/session.h"
#include "core/wallet.h"

namespace zut::cli {

namespace {

std::string read_password() {
  // A variable that is set but empty counts as an empty password, and standard input is then left
  // unread.
  if (const char* env = std::getenv("ZUT_WALLET_PASSWORD")) return env;
  std::string line;
  // A blank line is accepted as an empty password; only input that ends before giving anything is
  // refused.
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No password: set ZUT_WALLET_PASSWORD or give it on standard input");
  return line;
}

// HOST:PORT, with IPv6 hosts in brackets ([::1]:50001).
std::pair<std::string, uint16_t> host_port(const std::string& text) {
  // Splitting at the last colon keeps those inside an IPv6 host: [::1]:50001 gives [::1] and
  // 50001, and the brackets come off below.
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Five digits at most means stoul cannot overflow or throw below: 99999 passes here and fails
  // the range test.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
    throw InvalidValue("Invalid HOST:PORT: " + text);
  return {host, static_cast<uint16_t>(std::stoul(port))};
}

}  // namespace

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
  // stoll stops at the first character it cannot use, so "12x" uses 2 of 3 and is refused. A
  // number too large for it throws and ends here too, with used at 0.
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

// An empty value becomes JSON null, so the key stays in the reply.
json or_null(const std::optional<int64_t>& v) { return v ? json(*v) : json(); }
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

std::chrono::milliseconds request_limit() {
  const char* env = std::getenv("ZUT_REQUEST_TIMEOUT");
  if (!env) return NetTimers{}.request;
  const std::string text = env;
  const bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  // Malformed text becomes 0, which the range test refuses along with a real 0. A variable set to
  // nothing is therefore an error, not the default.
  const int seconds = digits ? std::stoi(text) : 0;
  if (seconds < 1 || seconds > 3600)
    throw InvalidValue("ZUT_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"" + text + "\"");
  return std::chrono::seconds(seconds);
}

// ---- The context ----

Context::Context(const Command& command, const Args& args) : _command(command), _args(args) {
  if (_command.server) {
    std::tie(_host, _port) = host_port(argument(_command.wallet == WalletFile::none ? 0 : 1));
    _tls = has_flag(_args, "--tls");
  }
  if (_command.wallet == WalletFile::create) {
    // The lock comes before the existence test, so another process that respects it cannot create
    // the file between the test and the save.
    lock();
    if (std::filesystem::exists(file())) throw InvalidValue("File already exists: " + file());
  }
}

// Defined here because the header only forward-declares the types its unique_ptr members must
// delete.
Context::~Context() = default;

const std::string& Context::argument(size_t i) const {
  if (i >= _args.positional.size())
    throw std::logic_error(std::string(_command.name) + " has no argument " + std::to_string(i));
  return _args.positional[i];
}

const std::string& Context::file() const {
  if (_command.wallet == WalletFile::none) throw std::logic_error(std::string(_command.name) + " names no wallet file");
  return argument(0);
}

void Context::lock() {
  // Does nothing while the lock is held here. Once attach has moved it away, _lock is null again
  // and a call would try to acquire it a second time; password() prevents that by testing _store
  // first.
  if (!_lock) _lock = WalletLock::acquire(file());
}

std::string Context::password() {
  if (_store) throw std::logic_error(std::string(_command.name) + ": the store holds the password");
  if (!_password) {
    if (_command.wallet == WalletFile::open_locked) lock();
    _password = read_password();
  }
  return *_password;
}

ZUTWallet& Context::wallet() {
  if (!_wallet) {
    if (_command.wallet == WalletFile::none || _command.wallet == WalletFile::create)
      throw std::logic_error(std::string(_command.name) + " opens no wallet file");
    // If loading throws, _wallet stays null and no store is attached, so nothing can be saved over
    // the file.
    _wallet = ZUTWallet::load(file(), password());
    attach();
  }
  return *_wallet;
}

WalletStore& Context::store() {
  if (!_store) wallet();
  return *_store;
}

ZUTWallet& Context::adopt(std::unique_ptr<ZUTWallet> made) {
  if (_command.wallet != WalletFile::create || _wallet)
    throw std::logic_error(std::string(_command.name) + " makes no wallet file");
  // Makes sure a password has been read even if the body never asked for it; otherwise attach
  // would hand the store an empty one.
  password();
  _wallet = std::move(made);
  attach();
  return *_wallet;
}

void Context::attach() {
  _store = std::make_unique<WalletStore>(*_wallet);
  // The lock may be null here, for commands that open the file without holding it.
  _store->attach(file(), std::exchange(_password, std::nullopt).value_or(""), std::move(_lock));
}

void Context::save() {
  if (_command.wallet == WalletFile::none || _command.wallet == WalletFile::open)
    throw std::logic_error(std::string(_command.name) + " saves no wallet file");
  store().save();
}

void Context::save_if_book_changed(size_t book) {
  // `book` is the count taken before the work: 13 before and 14 after saves, 13 and 13 leaves the
  // file alone.
  if (wallet().address_count() != book) save();
}

}  // namespace zut::cli
