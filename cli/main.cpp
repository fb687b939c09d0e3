// zut-wallet-cli: thin commands over the wallet core. One JSON object on success (exit 0),
// "error: MESSAGE" on failure (exit 1), a usage line on bad usage (exit 2). Every command's
// arguments are checked against its entry in COMMANDS before it runs, so bad usage never gets as
// far as a password prompt. "--devnet" before the command runs it on the local network.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/crypto/uri.h"
#include "core/files.h"
#include "core/network.h"
#include "core/spend.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/quantum.h"
#include "cli/utxo_list.h"

using json = nlohmann::ordered_json;
using namespace zut;

namespace {

// Bad usage: what is wrong, shown above the command's usage line.
struct Usage {
  // Not derived from std::exception, so a handler for that type does not catch it. main has a
  // separate handler for it, which gives exit 2 instead of 1.
  std::string problem;
};

// A command's arguments, already checked against its entry in COMMANDS.
struct Args {
  // In the order typed, with options, their values and flags taken out; at(0) is the first word
  // that is none of these.
  std::vector<std::string> positional;
  // One value per name: an option given twice keeps the later value.
  std::map<std::string, std::string> options;  // --name value
  std::vector<std::string> flags;              // --name

  // The reference points into this Args and lives as long as it does. check_args has already
  // enforced min_args, so the throw is a backstop for those; a command with an optional argument
  // looks at positional.size() first.
  const std::string& at(size_t i) const {
    if (i >= positional.size()) throw Usage{"missing argument"};
    return positional[i];
  }
};

// 128 bits of entropy plus 4 checksum bits make 132, and at 11 bits a word that is 12 words.
json cmd_mnemonic_new(const Args&) { return {{"mnemonic", generate_mnemonic(128)}}; }

// The phrase exactly as given: these are BIP39 primitives, unlike wallet-restore, which takes a
// phrase as a person types it.
json cmd_mnemonic_check(const Args& a) { return {{"valid", validate_mnemonic(a.at(0))}}; }

json cmd_mnemonic_seed(const Args& a) {
  auto it = a.options.find("--passphrase");
  return {{"seed", to_hex(mnemonic_to_seed(a.at(0), it == a.options.end() ? "" : it->second))}};
}

json cmd_derive(const Args& a) {
  // The seed gives the master node, and the path is then walked from it. The output describes the
  // node at the end of the path: depth, index and fingerprint are that node's, not the master's.
  HDKey node = HDKey::from_seed(from_hex(a.at(0))).derive(a.at(1));
  return {{"privkey", to_hex(node.privkey)},         {"chaincode", to_hex(node.chaincode)},
          {"pubkey", to_hex(node.pubkey)},           {"depth", node.depth},
          {"fingerprint", to_hex(node.fingerprint)}, {"index", node.index}};
}

json cmd_address(const Args& a) {
  // check_args has already refused unknown kinds through kind_at = 0, so the optional holds a
  // value here and the last branch below can only mean p2wpkh.
  const auto kind = parse_kind(a.at(0));
  Bytes pub = from_hex(a.at(1));
  std::string addr;
  if (kind == AddressKind::p2pq) {
    // An ML-DSA-44 public key has one fixed size, 1312 bytes, so any other length is refused
    // before hashing it into an address.
    if (pub.size() != 1312) throw InvalidValue("Invalid ML-DSA-44 public key length: " + std::to_string(pub.size()));
    addr = pubkey_to_pq_address(pub);
  } else {
    // The elliptic-curve kinds take a serialised public key: 33 bytes compressed or 65
    // uncompressed. Only the length is looked at here.
    if (pub.size() != 33 && pub.size() != 65)
      throw InvalidValue("Invalid public key length: " + std::to_string(pub.size()));
    addr = kind == AddressKind::p2pkh ? pubkey_to_p2pkh_address(pub) : pubkey_to_p2wpkh_address(pub);
  }
  // The script is derived from the finished address, not from the key, so the three printed values
  // agree with one another.
  Bytes script = address_to_script(addr);
  return {{"address", addr}, {"script", to_hex(script)}, {"scripthash", script_to_scripthash(script)}};
}

json cmd_decode_address(const Args& a) {
  Bytes script = address_to_script(a.at(0));
  return {{"script", to_hex(script)}, {"kind", kind_name(script_kind(script))}};
}

json cmd_pq_keygen(const Args&) {
  auto [priv, pub] = generate_pq_keypair();
  return {{"privkey", to_hex(priv)}, {"pubkey", to_hex(pub)}};
}

// The command line gives the key first and the message second, while sign_pq takes the message
// first. Both are byte strings, so a swap would still compile.
json cmd_pq_sign(const Args& a) { return {{"signature", to_hex(sign_pq(from_hex(a.at(1)), from_hex(a.at(0))))}}; }

json cmd_pq_verify(const Args& a) {
  // Reordered from PUBKEY MSG SIG to the message, signature, key order of verify_pq. A signature
  // that does not match is a normal result, valid false with exit 0, not an error.
  return {{"valid", verify_pq(from_hex(a.at(1)), from_hex(a.at(2)), from_hex(a.at(0)))}};
}

// The password: ZUT_WALLET_PASSWORD when set, else one line of standard input. Never an argument,
// which other users could read from the process list.
std::string read_password() {
  // A variable that is set but empty counts as set: standard input is then not read.
  if (const char* env = std::getenv("ZUT_WALLET_PASSWORD")) return env;
  std::string line;
  // Only end of input with nothing read is refused. A blank line reads successfully and returns an
  // empty password, and a last line without a newline is still accepted.
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No password: set ZUT_WALLET_PASSWORD or give it on standard input");
  return line;
}

// How long one request waits for the server's reply: ZUT_REQUEST_TIMEOUT seconds when set (a
// slow server or link may need more), else the built-in limit.
std::chrono::milliseconds request_limit() {
  const char* env = std::getenv("ZUT_REQUEST_TIMEOUT");
  if (!env) return NetTimers{}.request;
  const std::string text = env;
  // At most 4 digits, so std::stoi below can neither throw nor overflow. "15s", "-5" and "1.5" all
  // fail this test.
  const bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  // Text that is not a number becomes 0, which the range check refuses with the same message as a
  // real 0. "3600" passes, "3601" does not.
  const int seconds = digits ? std::stoi(text) : 0;
  if (seconds < 1 || seconds > 3600)
    throw InvalidValue("ZUT_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"" + text + "\"");
  return std::chrono::seconds(seconds);
}

void refuse_existing(const std::string& file) {
  // Call it with the wallet's lock held, as create and restore do; without the lock another run
  // could make the file between this check and the save.
  if (std::filesystem::exists(file)) throw InvalidValue("File already exists: " + file);
}

json address_list(const ZUTWallet& w) {
  json out = json::array();
  for (const auto& a : w.get_all_addresses()) out.push_back(a);
  return out;
}

json cmd_wallet_create(const Args& a) {
  const std::string& file = a.at(0);
  // The lock comes before the existence check and is held until the function returns, so two runs
  // creating the same file cannot both find it missing.
  auto lock = WalletLock::acquire(file);
  refuse_existing(file);
  std::string password = read_password();
  auto [wallet, mnemonic] = ZUTWallet::create_new();
  // Saved before the phrase is returned for printing: a failed save throws, and no phrase is shown
  // for a wallet that does not exist on disk.
  wallet->save(file, password);
  return {{"mnemonic", mnemonic}, {"addresses", address_list(*wallet)}};
}

json cmd_wallet_restore(const Args& a) {
  const std::string& file = a.at(0);
  const std::string& phrase = a.at(1);
  auto lock = WalletLock::acquire(file);
  refuse_existing(file);
  // An unusable phrase throws here, before the password is asked for and before anything is
  // written.
  auto wallet = ZUTWallet::from_mnemonic(phrase);  // any spacing and letter case
  wallet->save(file, read_password());
  return {{"addresses", address_list(*wallet)}};
}

json cmd_wallet_info(const Args& a) {
  // No lock is taken, since this command never saves the wallet.
  auto wallet = ZUTWallet::load(a.at(0), read_password());
  json addrs = json::array();
  for (const auto& info : wallet->addresses())
    addrs.push_back({{"address", info.address},
                     {"addr_type", kind_name(info.addr_type)},
                     {"is_change", info.is_change},
                     {"index", info.index},
                     {"path", info.path},
                     {"scripthash", info.scripthash}});
  return {{"network", wallet->network.name},
          {"receive_index", wallet->receive_index()},
          {"change_index", wallet->change_index()},
          {"addresses", addrs}};
}

json cmd_wallet_new_address(const Args& a) {
  const std::string& file = a.at(0);
  const auto kind = parse_kind(a.at(1));
  bool change = std::find(a.flags.begin(), a.flags.end(), "--change") != a.flags.end();
  // Read before the lock is taken, so a person slow to type the password does not block other runs
  // on this wallet.
  std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  // Loaded only once the lock is held. An earlier load could miss an address that another run was
  // just adding, and the save below would then write over it.
  auto wallet = ZUTWallet::load(file, password);
  // The dereference relies on check_args having tested this argument through kind_at = 1.
  std::string address = wallet->new_address(*kind, change);
  wallet->save(file, password);
  return {{"address", address}};
}

// ---- Backups and secrets ------------------------------------------------------------------

bool has_flag(const Args& a, const std::string& flag) {
  return std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end();
}

// The copy is checked before it counts; the file then keeps which post-quantum keys it holds.
json cmd_wallet_backup(const Args& a) {
  const std::string& file = a.at(0);
  const std::string& dest = a.at(1);
  const std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);
  // The lock covers the backup and the save after it. If the backup throws, the save is not
  // reached and the wallet file does not record a copy that failed.
  const size_t pq = wallet->backup(file, dest, password);
  wallet->save(file, password);
  return {{"backup", resolve_path(dest).string()}, {"pq_keys", pq}};  // where a link led
}

// A phrase piped into a file or a log would stay there: only a terminal, unless asked plainly.
json cmd_wallet_phrase(const Args& a) {
  // Tested before the password is read. Throwing Usage rather than InvalidValue makes main print
  // the command's usage line, where the flag is shown, and exit with 2.
  if (!::isatty(STDOUT_FILENO) && !has_flag(a, "--yes-print-secret"))
    throw Usage{
        "standard output is not a terminal: the recovery phrase is not printed there (add "
        "--yes-print-secret to print it anyway)"};
  auto wallet = ZUTWallet::load(a.at(0), read_password());
  auto phrase = wallet->mnemonic();
  // A wallet need not hold a phrase; that ends as an error with exit 1, not as a null in the
  // output.
  if (!phrase) throw InvalidValue("The wallet has no recovery phrase");
  return {{"mnemonic", *phrase}};
}

// Code points, as the window counts a password.
size_t utf8_length(const std::string& s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
  // characters. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The new password: ZUT_WALLET_NEW_PASSWORD when set, else the next line of standard input.
std::string read_new_password() {
  // Independent of where the old password came from. With ZUT_WALLET_PASSWORD set and this
  // variable unset, the new password is the first line of standard input, not the second.
  if (const char* env = std::getenv("ZUT_WALLET_NEW_PASSWORD")) return env;
  std::string line;
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No new password: set ZUT_WALLET_NEW_PASSWORD or give it on the next line of standard input");
  return line;
}

json cmd_wallet_passwd(const Args& a) {
  const std::string& file = a.at(0);
  // Old before new: when both come from standard input, the order of these two calls decides which
  // line is which.
  const std::string old_password = read_password();
  const std::string new_password = read_new_password();
  if (new_password.empty()) throw InvalidValue("Password cannot be empty");
  // Both tests on the new password come before the lock and the load, so a refused one costs no
  // decryption and leaves the wallet untouched.
  if (utf8_length(new_password) < 10) throw InvalidValue("Password must be at least 10 characters");
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, old_password);
  wallet->change_password(file, old_password, new_password);
  return {{"changed", true}};
}

// ---- Transactions -------------------------------------------------------------------------

std::optional<std::string> option(const Args& a, const std::string& name) {
  // Nothing is returned when the option was not given. For names in the command's `required` list
  // check_args guarantees a value, so callers may dereference those directly.
  auto it = a.options.find(name);
  return it == a.options.end() ? std::nullopt : std::optional(it->second);
}

int64_t parse_int(const std::string& text, const std::string& what) {
  size_t used = 0;
  long long v = 0;
  try {
    // stoll stops quietly at the first character that does not fit, so `used` tells how far it
    // got. "12x" gives 12 with used 2, and 2 is not the length 3, so the text is refused.
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    // Text without a number and numbers beyond the range of long long both throw; used = 0 sends
    // them to the same refusal as trailing characters.
    used = 0;
  }
  if (used == 0 || used != text.size()) throw InvalidValue("Invalid " + what + ": " + text);
  return v;
}

// Coins as a plain decimal number with at most 8 decimals, the same rule as the send dialog;
// base units out.
int64_t parse_coins(const std::string& text) {
  auto units = parse_amount(text);
  // InvalidValue, not Usage: the words on the line fit the command, only the value is bad, so this
  // ends with "error:" and exit 1.
  if (!units) throw InvalidValue("Invalid amount: " + text + " (a decimal number of coins, at most 8 decimals)");
  return *units;
}

std::optional<AddressKind> coin_type_option(const Args& a) {
  auto text = option(a, "--coin-type");
  // An empty result means that the option was not given. A misspelt kind cannot hide behind it,
  // because check_args has refused it already.
  return text ? parse_kind(*text) : std::nullopt;
}

// Makes the listed outputs the wallet's unspent outputs, with per-address balance records.
void plant_utxos(ZUTWallet& wallet, const std::string& path) {
  // Read and parsed in full before the first address changes, so a list that cannot be read or
  // parsed throws with the wallet in memory as it was loaded.
  const std::string text = read_user_file(path, MAX_UTXO_LIST_BYTES, "Cannot read");
  for (const auto& [address, entry] : read_utxo_list(text, wallet))
    wallet._replace_address_state(wallet.get_address_info(address)->scripthash, entry.first, entry.second,
                                  std::nullopt);
}

json cmd_build_tx(const Args& a) {
  const std::string& file = a.at(0);
  // Dereferenced below without a test: all three are in this command's `required` list.
  const auto utxos = option(a, "--utxos"), to = option(a, "--to"), amount = option(a, "--amount");
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  int64_t height = 0;
  if (auto h = option(a, "--height")) height = parse_int(*h, "height");
  const auto coin_type = coin_type_option(a);
  // Every number on the line is parsed before the password is asked for, so a bad one is reported
  // at once.
  const int64_t units = parse_coins(*amount);

  std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);
  plant_utxos(*wallet, *utxos);
  // The number of addresses before building, which shows afterwards whether a failed build has
  // added one.
  const size_t book = wallet->addresses().size();
  Transaction tx;
  try {
    tx = TxBuilder().build_from_wallet(*wallet, *to, units, fee_rate, height, coin_type);
  } catch (...) {
    // A refused payment may still have made a change address; keep it on disk.
    if (wallet->addresses().size() != book) wallet->save(file, password);
    // Rethrows the original exception, so main reports why the payment was refused even when the
    // file was saved first.
    throw;
  }
  // Saved before the transaction is returned for printing. Otherwise a change address could be in
  // a signed transaction but not in the wallet file.
  wallet->save(file, password);

  const int64_t fee = paid_fee(tx);
  json change = nullptr;
  // The second output is taken as change and looked up among the wallet's own scripts. With a
  // single output, or when no script matches, change_address stays null.
  if (tx.outputs.size() > 1)
    for (const auto& info : wallet->addresses())
      if (info.script == tx.outputs[1].script) change = info.address;
  return {{"txid", tx.txid()}, {"hex", tx.hex()}, {"fee", fee}, {"change_address", change}};
}

// ---- Network --------------------------------------------------------------------------------

// HOST:PORT, with IPv6 hosts in brackets ([::1]:50001).
std::pair<std::string, uint16_t> host_port(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own. "[::1]:50001"
  // splits at index 5 into "[::1]" and "50001", and the brackets then go, leaving "::1".
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Five digits at most, so std::stoul below sees a number of 99999 or less and cannot throw. The
  // range test then refuses 0 and anything above 65535.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
    throw InvalidValue("Invalid HOST:PORT: " + text);
  return {host, static_cast<uint16_t>(std::stoul(port))};
}

// Runs one coroutine on a private event loop until it finishes. Tasks still suspended then are
// destroyed at once, and `release` lets go of what else belongs to the loop, before it goes.
template <class T>
T run_on_loop(std::function<asio::awaitable<T>(asio::io_context&)> body, std::function<void()> release = {}) {
  // `body` stays alive in this function until the loop has finished. This matters for lambdas that
  // are coroutines: they reach their captures through the lambda object, which must outlive them.
  EventLoop io;
  std::exception_ptr failure;
  std::optional<T> value;
  // When the body throws, `e` is set and `v` is only a default value, so the result is stored just
  // when there is no exception. T must therefore be default constructible.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    // Without this, run() would go on as long as any other task or timer on the loop had work
    // left.
    io.stop();
  });
  io.run();
  // Order matters: the suspended tasks are destroyed first, then `release` drops objects those
  // tasks may still refer to, all while the loop itself exists.
  io.shutdown();
  if (release) release();
  // Rethrown only after the clean-up, so a failed body leaves the loop in the same state as a
  // successful one.
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

// The parameters are taken by value, so the coroutine's frame owns them and they survive each
// suspension whatever the caller does with its own.
asio::awaitable<json> server_call(asio::io_context& io, std::string host, uint16_t port, bool tls, std::string method,
                                  json params) {
  auto client = std::make_shared<ElectrumClient>(io.get_executor(), host, port, tls);
  // Set before connect(), so the requests made while connecting follow the user's limit too.
  client->timers.request = request_limit();
  if (!co_await client->connect()) throw ConnectionError("Could not connect to " + host + ":" + std::to_string(port));
  // The server's chain is compared with the active network's genesis before the user's request
  // goes out, so a server of another network gets an error here instead of answering it.
  if (auto refusal = co_await other_chain_refusal(*client, active_network().genesis)) {
    co_await client->disconnect();
    throw ConnectionError(*refusal);
  }
  auto result = co_await client->send(std::move(method), std::move(params));
  co_await client->disconnect();
  // A reply without a value is printed as "result": null, so the key is always there.
  co_return json{{"result", result ? *result : json()}};
}

json cmd_server_call(const Args& a) {
  auto [host, port] = host_port(a.at(0));
  std::string method = a.at(1);
  json params = json::array();
  // PARAMS_JSON may be left out, and the method is then called with an empty array. If it is
  // given, it has to parse as an array, which is checked before any connection is made.
  if (a.positional.size() > 2) {
    auto parsed = proto::parse_json(a.positional[2]);
    if (!parsed) throw InvalidValue("PARAMS_JSON is not JSON");
    if (!parsed->is_array()) throw InvalidValue("PARAMS_JSON must be a JSON array");
    params = std::move(*parsed);
  }
  bool tls = has_flag(a, "--tls");
  return run_on_loop<json>(
      [&, host = host, port = port](asio::io_context& io) { return server_call(io, host, port, tls, method, params); });
}

// ---- Wallet over the network ----------------------------------------------------------------

// Runs on the loop thread.
asio::awaitable<void> run_manager(NetworkManager& m, std::vector<ServerEntry> list, bool& ended) {
  // The list is moved in from the coroutine's own frame. `m` and `ended` are references, so
  // with_manager keeps both alive until this task has ended or been destroyed.
  co_await m.start(std::move(list));
  // Reached only when start() returns normally; with_manager watches the flag after stopping the
  // manager.
  ended = true;
}

// Runs on the loop thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // Suspends this coroutine only. The loop goes on running the manager and the sockets, which a
  // blocking sleep on this thread would hold up.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `flow` with a manager connected to the one server entry, running in the background;
// stops it afterwards. ConnectionError when no connection with a tip comes within the limits.
json with_manager(const std::string& host, uint16_t port, bool tls, ZUTWallet& wallet,
                  std::function<asio::awaitable<json>(NetworkManager&)> flow) {
  NetworkManager m;  // outlives the loop and every task on it
  // Throws for a bad ZUT_REQUEST_TIMEOUT, though main has checked it already before running the
  // command.
  m.timers.request = request_limit();
  // One attempt: the next would start at once, which tells that the first has ended.
  m.timers.pause = std::chrono::milliseconds(0);
  // Why the attempt ended, when it got as far as the server's answer (another chain, say).
  std::string reason;
  // Keeps the latest reason only. It is preferred below to the general "Could not connect"
  // message.
  m.on_disconnected = [&reason](const std::string& r) { reason = r; };
  return run_on_loop<json>(
      [&](asio::io_context& io) -> asio::awaitable<json> {
        // Runs on the loop thread.
        bool ended = false;
        // The single server the user named, so the manager has no other to fall back on.
        std::vector<ServerEntry> list = {{host, port, tls}};
        // Detached: nothing awaits this task or receives an exception from it. Its progress is
        // seen through `m` and `ended`.
        asio::co_spawn(io, run_manager(m, std::move(list), ended), asio::detached);
        const auto step = std::chrono::milliseconds(5);
        // The time for connecting plus the time for one request, on a steady clock, so a change of
        // the system time neither shortens nor lengthens it.
        const auto limit = std::chrono::steady_clock::now() + m.timers.connect + m.timers.request;
        // Connected alone is not enough, as the sync and the confirmations need the chain's tip. A
        // chain with only its genesis block has height 0, so a known tip hash counts as well.
        auto ready = [&] { return m.client && m.client->connected() && (m.height > 0 || !m.tip_hash.empty()); };
        while (!ready() && m.server_idx < 2 && std::chrono::steady_clock::now() < limit) co_await pause(step);
        if (!m.client || !m.client->connected() || m.server_idx >= 2)
          throw ConnectionError(!reason.empty() ? reason : "Could not connect to " + host + ":" + std::to_string(port));
        // The language does not allow co_await inside a catch block, so the exception is kept here
        // until the manager has been stopped.
        std::exception_ptr failure;
        json out;
        try {
          out = co_await flow(m);
        } catch (...) {
          failure = std::current_exception();
        }
        co_await m.stop();
        // Gives the manager's task up to one second, 200 pauses of 5 ms, to finish by itself;
        // whatever is still suspended after that is destroyed with the loop.
        for (int i = 0; i < 200 && !ended; ++i) co_await pause(step);
        if (failure) std::rethrow_exception(failure);
        co_return out;
      },
      [&] {
        // The client's sockets and timers and the wallet's lock belong to the loop.
        m.client.reset();
        // Callers use the wallet after the loop is gone: cmd_sync may save it and cmd_history
        // reads labels from it. So it must not keep anything tied to the loop.
        wallet._detach_loop();
      });
}

json utxo_list(const ZUTWallet& w) {
  json out = json::array();
  for (const auto& u : w.utxos())
    out.push_back({{"txid", u.txid},
                   {"vout", u.vout},
                   {"value", u.value},
                   {"address", u.address},
                   {"height", u.height},
                   {"is_coinbase", u.is_coinbase}});
  return out;
}

json cmd_sync(const Args& a) {
  const std::string& file = a.at(0);
  auto [host, port] = host_port(a.at(1));
  const std::string password = read_password();
  auto wallet = ZUTWallet::load(file, password);
  std::vector<std::string> found;
  json out = with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    std::string status;
    // Each report replaces the one before, so the output shows the last status of the sync.
    wallet->synchroniser().on_sync_status = [&status](const SyncStatus& s) { status = sync_status_text(s); };
    wallet->synchroniser().on_addresses_found = [&found](const std::vector<std::string>& a) { found = a; };
    co_await wallet->sync(m);
    // Everything printed is taken from the wallet here, after the sync has returned and while the
    // manager still knows the height.
    co_return json{{"height", m.height.load()},
                   {"status", status},
                   {"confirmed", wallet->balance_confirmed()},
                   {"unconfirmed", wallet->balance_unconfirmed()},
                   {"utxos", utxo_list(*wallet)}};
  });
  // Addresses found by scanning ahead go on disk, or the next run scans for them again.
  if (!found.empty()) {
    auto lock = WalletLock::acquire(file);
    wallet->save(file, password);
  }
  // Added after the run, so the key comes last in the output; ordered_json prints keys in the
  // order they were inserted. It is an empty array when nothing was found.
  out["found"] = found;
  return out;
}

// The spend path of a CLI command: the file is saved on the loop thread, and the payment waits
// for the write.
SpendPath spend_path(ZUTWallet& wallet, NetworkManager& m, const std::string& file, const std::string& password,
                     const WalletHistory* history) {
  // The file name and password are copied into the callback, but the wallet, the manager and the
  // history are passed on by reference or pointer, so they must outlive the returned SpendPath.
  return SpendPath(
      wallet, m,
      [&wallet, file, password]() -> asio::awaitable<void> {
        wallet.save(file, password);
        co_return;
      },
      history);
}

// A link's address and amount, or those of --to and --amount; a link without an amount takes
// --amount. Usage for a mix the line cannot mean.
std::pair<std::string, int64_t> payee(const Args& a) {
  // The valid combinations depend on each other, which the `required` list cannot express, so they
  // are checked here. For example, --uri with --to is refused, and --uri with --amount passes only
  // if the link has no amount.
  const auto uri = option(a, "--uri"), to = option(a, "--to"), amount = option(a, "--amount");
  if (!uri) {
    if (!to) throw Usage{"send needs --to"};
    if (!amount) throw Usage{"send needs --amount"};
    return {*to, parse_coins(*amount)};
  }
  if (to) throw Usage{"--uri and --to name the payee twice"};
  const PaymentUri link = parse_payment_uri(*uri);
  // Refused even when the two amounts are equal: the user is never left to wonder which one was
  // paid.
  if (link.amount && amount) throw Usage{"the link names its amount: --amount is not taken with it"};
  if (!link.amount && !amount) throw Usage{"the link names no amount: give --amount"};
  return {link.address, link.amount ? *link.amount : parse_coins(*amount)};
}

json cmd_send(const Args& a) {
  const std::string& file = a.at(0);
  auto [host, port] = host_port(a.at(1));
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  const auto coin_type = coin_type_option(a);
  // Runs before the password is read, so a refused mix of options ends with the usage line and no
  // prompt.
  const auto [to_address, units] = payee(a);
  // Ordinary variables for the coroutine below to capture, in place of the names from the
  // structured binding.
  const std::string to = to_address;
  const int64_t amount = units;
  const std::string password = read_password();
  // Held until the function returns, so over the sync, the payment and the last save: no other run
  // that takes the lock can spend or save from the same file meanwhile.
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);

  return with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    const size_t book = wallet->address_count();
    co_await wallet->sync(m);
    // No history is passed, as a plain payment does not load one; cmd_move_to_pq hands over the
    // one it has updated.
    SpendPath spend = spend_path(*wallet, m, file, password, nullptr);
    // A named request: g++ 12 destroys a temporary argument of a coroutine twice.
    const PaymentRequest request{to, amount, fee_rate, coin_type};
    // Declared outside the try block because the result is needed after it.
    SentPayment sent;
    try {
      sent = co_await spend.pay(request);
    } catch (...) {
      // A refused payment may still have made a change address, and the sync may have found
      // addresses by scanning ahead; keep them on disk.
      if (wallet->address_count() != book) wallet->save(file, password);
      // From here the exception goes to with_manager, which stops the manager first, then through
      // run_on_loop to main's error message.
      throw;
    }
    // Keeps what the sync and the payment changed in the wallet. It comes before the txid is
    // returned for printing.
    wallet->save(file, password);
    co_return json{{"txid", sent.txid}, {"fee", sent.fee}};
  });
}

// A missing value becomes an explicit null, so each row has the same keys and a reader can tell
// unknown from 0.
json or_null(const std::optional<int64_t>& v) { return v ? json(*v) : json(); }
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// The link is read back before it is printed: what the command writes, it also accepts.
json cmd_uri_make(const Args& a) {
  // Filled by position: address, amount, label, message. The amount starts empty and is set on the
  // next line only if it was given.
  PaymentUri link{a.at(0), std::nullopt, option(a, "--label"), option(a, "--message")};
  if (auto amount = option(a, "--amount")) link.amount = parse_coins(*amount);
  const std::string uri = make_payment_uri(link);
  // Called only for its exceptions; the parsed result is dropped. A link that the parser refuses
  // ends in an error before it is printed.
  parse_payment_uri(uri);
  return {{"uri", uri}};
}

json cmd_uri_parse(const Args& a) {
  const PaymentUri link = parse_payment_uri(a.at(0));
  return {{"address", link.address},
          {"amount", or_null(link.amount)},
          {"label", or_null(link.label)},
          {"message", or_null(link.message)}};
}

json cmd_history(const Args& a) {
  const std::string& file = a.at(0);
  auto [host, port] = host_port(a.at(1));
  auto wallet = ZUTWallet::load(file, read_password());
  // Filled inside the coroutine and used after it. The rows outlive the manager, so the output is
  // put together once the connection is closed.
  std::vector<HistoryRow> rows;
  with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await wallet->sync(m);
    WalletHistory history;
    // Must follow the sync, which brings in the wallet's transactions that the history is built
    // from.
    co_await history.update(*wallet, m);
    // The confirmations in the rows are counted against the tip height at this moment.
    rows = history.rows(m.height.load());
    co_return json();
  });
  if (has_flag(a, "--csv")) {
    // The rows carry no labels, so the CSV writer asks the wallet for each one by txid. The JSON
    // form below leaves labels out.
    std::cout << history_csv(rows, [&](const std::string& txid) { return wallet->tx_label(txid); });
    // Tells main that the output is already written; an ordinary null would be printed as a line
    // after the CSV.
    return json(json::value_t::discarded);
  }
  json out = json::array();
  for (const auto& r : rows)
    out.push_back({{"txid", r.txid},
                   {"height", r.height},
                   {"confirmations", r.confirmations},
                   {"time", or_null(r.time)},
                   {"received", or_null(r.received)},
                   {"sent", or_null(r.sent)},
                   {"net", or_null(r.net)},
                   {"fee", or_null(r.fee)}});
  return json{{"transactions", out}};
}

json cmd_quantum_report(const Args& a) {
  const std::string& file = a.at(0);
  auto [host, port] = host_port(a.at(1));
  auto wallet = ZUTWallet::load(file, read_password());
  return with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await wallet->sync(m);
    WalletHistory history;
    co_await history.update(*wallet, m);
    // Needs both steps above: the wallet's coins come from the sync, and the history supplies what
    // is known of earlier spending.
    const QuantumReport r = quantum_report(*wallet, history);
    co_return json{{"safe", r.safe},
                   {"hidden", r.hidden},
                   {"exposed", r.exposed},
                   {"unknown", r.unknown},
                   {"exposed_addresses", r.exposed_addresses}};
  });
}

json cmd_move_to_pq(const Args& a) {
  const std::string& file = a.at(0);
  auto [host, port] = host_port(a.at(1));
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  const bool only_exposed = has_flag(a, "--only-exposed");
  const std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);

  return with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    const size_t book = wallet->address_count();
    co_await wallet->sync(m);
    // Declared before `spend`, which keeps a pointer to it, so it is destroyed after it.
    WalletHistory history;
    co_await history.update(*wallet, m);
    SpendPath spend = spend_path(*wallet, m, file, password, &history);
    // With only_exposed the choice depends on the scripts that have already been spent from, which
    // is why the history must be up to date before this call.
    const auto coins = move_candidates(*wallet, m.height, history.spent_scripts(), only_exposed);
    SentPayment sent;
    try {
      // Thrown inside the try block on purpose: a refusal then also passes through the handler
      // that saves addresses found by the sync.
      if (only_exposed)
        if (auto refusal = only_exposed_refusal(quantum_report(*wallet, history))) throw InvalidValue(*refusal);
      sent = co_await spend.move_to_pq(coins, fee_rate);
    } catch (...) {
      // The sync may have found addresses by scanning ahead; keep them on disk.
      if (wallet->address_count() != book) wallet->save(file, password);
      throw;
    }
    co_return json{{"txid", sent.txid}, {"address", sent.destination}, {"fee", sent.fee}, {"inputs", sent.inputs}};
  });
}

// ---- Labels (BIP329) -------------------------------------------------------------------------

// The JSON Lines themselves go to standard output when no OUT is given: then no JSON object.
json cmd_labels_export(const Args& a) {
  const std::string& file = a.at(0);
  auto wallet = ZUTWallet::load(file, read_password());
  const std::vector<LabelRecord> records = wallet->labels();
  // OUT is optional, so the count is tested before at(1), which would throw Usage for a missing
  // argument.
  if (a.positional.size() < 2) {
    for (const auto& r : records) std::cout << bip329_line(r) << '\n';
    return json(json::value_t::discarded);
  }
  write_bip329_file(a.at(1), records, file);
  return {{"exported", records.size()}, {"file", resolve_path(a.at(1)).string()}};
}

// Runs `change` on the wallet FILE (a.at(0)) with the BIP329 file IN (a.at(1)), read whole
// before the wallet is locked: a slow or refused file holds nothing up. `change` says whether to
// save; the output gets the file's errors.
json with_label_file(const Args& a, const std::function<std::pair<json, bool>(ZUTWallet&, const Bip329Read&)>& change) {
  const std::string& file = a.at(0);
  // Also read before the password: a missing or unreadable IN is reported without a prompt.
  const Bip329Read read = read_bip329_file(a.at(1), active_network());
  const std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);
  auto [out, changed] = change(*wallet, read);
  // When nothing changed, the file is not encrypted and written again.
  if (changed) wallet->save(file, password);
  json errors = json::array();
  for (const auto& [line, reason] : read.errors) errors.push_back({{"line", line}, {"error", reason}});
  // The reader's total is reported by itself and is not computed from the length of the `errors`
  // list.
  out["error_count"] = read.error_count;
  out["errors"] = errors;
  if (read.truncated) out["truncated"] = "Only the first " + std::to_string(MAX_BIP329_LINES) + " lines were read";
  return out;
}

json cmd_labels_import(const Args& a) {
  return with_label_file(a, [&](ZUTWallet& wallet, const Bip329Read& read) {
    const auto merged = wallet.merge_labels(read.records, has_flag(a, "--replace"));
    // The pair's second member decides on the save and counts only real changes. With 4 kept and 3
    // unchanged it is 0 > 0, so false; one replaced label makes it true.
    return std::pair{json{{"imported", merged.imported},
                          {"kept", merged.kept},
                          {"replaced", merged.replaced},
                          {"unchanged", merged.unchanged},
                          {"skipped", read.skipped},
                          {"duplicates", read.duplicates},
                          {"refused", merged.refused}},
                     merged.imported + merged.replaced > 0};
  });
}

json cmd_labels_remove(const Args& a) {
  return with_label_file(a, [](ZUTWallet& wallet, const Bip329Read& read) {
    const size_t removed = wallet.remove_labels(read.records);
    // Kept is what remains of the records read: 5 records with 2 removed give 3. Lines that were
    // refused are not among the records and appear under `errors`.
    return std::pair{json{{"removed", removed}, {"kept", read.records.size() - removed}}, removed > 0};
  });
}

// ---- Commands and their usage ---------------------------------------------------------------

// One command: how it is called, what it does, and the shape of its arguments, which main checks
// before the command runs (and so before any password is read).
struct Command {
  // Has to be unique, as find_command returns the first match, and must also begin the entry's
  // `example`, which a static_assert checks.
  std::string_view name;
  std::string_view args;     // after the name, as the usage line shows them
  std::string_view summary;  // one line: what it does
  std::string_view example;  // a whole run, without the program's name
  size_t min_args = 0;       // positional arguments
  // Defaults to 0, so an entry that sets min_args and forgets this one fails the static_assert
  // below instead of refusing every call.
  size_t max_args = 0;
  std::string_view options = "";   // "--name VALUE" options it takes, space-separated
  std::string_view flags = "";     // "--name" flags it takes, space-separated
  // Names listed here must be in `options` as well; otherwise check_args would reject as unknown
  // the very option it demands.
  std::string_view required = "";  // options it cannot do without
  // Has to be below min_args, because check_args uses it as an index once the count of arguments
  // has passed. Both entries that set it take exactly two.
  int kind_at = -1;                // the positional argument that is an address kind, if any
  json (*run)(const Args&) = nullptr;
};

// The examples' phrase: the first of the BIP39 test vectors.
#define EXAMPLE_PHRASE \
  "\"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about\""

// The order here is the order of the usage line and the help. An entry's `options`, `flags` and
// `required` are enforced by check_args, while `args` is only text for people, so a new option has
// to go into both.
constexpr std::array COMMANDS = {
    Command{.name = "mnemonic-new",
            .args = "",
            .summary = "Prints a new 12-word recovery phrase.",
            .example = "mnemonic-new",
            .run = cmd_mnemonic_new},
    Command{.name = "mnemonic-check",
            .args = "PHRASE",
            .summary = "Whether PHRASE is a valid BIP39 phrase, taken exactly as given (lower case, single spaces).",
            .example = "mnemonic-check " EXAMPLE_PHRASE,
            .min_args = 1,
            .max_args = 1,
            .run = cmd_mnemonic_check},
    Command{.name = "mnemonic-seed",
            .args = "PHRASE [--passphrase P]",
            .summary = "The 64-byte BIP39 seed of PHRASE, taken exactly as given.",
            .example = "mnemonic-seed " EXAMPLE_PHRASE " --passphrase TREZOR",
            .min_args = 1,
            .max_args = 1,
            .options = "--passphrase",
            .run = cmd_mnemonic_seed},
    Command{.name = "derive",
            .args = "SEED_HEX PATH",
            .summary = "The key at a BIP32 derivation path of a seed.",
            .example = "derive 000102030405060708090a0b0c0d0e0f \"m/44'/60'/0'/0/0\"",
            .min_args = 2,
            .max_args = 2,
            .run = cmd_derive},
    Command{.name = "address",
            .args = "p2pkh|p2wpkh|p2pq PUBKEY_HEX",
            .summary = "The address, output script and scripthash of a public key.",
            .example = "address p2wpkh 0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
            .min_args = 2,
            .max_args = 2,
            .kind_at = 0,
            .run = cmd_address},
    Command{.name = "decode-address",
            .args = "ADDRESS",
            .summary = "The output script of an address and its kind.",
            .example = "decode-address RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh",
            .min_args = 1,
            .max_args = 1,
            .run = cmd_decode_address},
    Command{.name = "pq-keygen",
            .args = "",
            .summary = "A new ML-DSA-44 key pair.",
            .example = "pq-keygen",
            .run = cmd_pq_keygen},
    Command{.name = "pq-sign",
            .args = "PRIVKEY_HEX MSG_HEX",
            .summary = "An ML-DSA-44 signature of a message.",
            .example = "pq-sign \"$PRIVKEY\" 48656c6c6f",
            .min_args = 2,
            .max_args = 2,
            .run = cmd_pq_sign},
    Command{.name = "pq-verify",
            .args = "PUBKEY_HEX MSG_HEX SIG_HEX",
            .summary = "Whether an ML-DSA-44 signature of a message is valid.",
            .example = "pq-verify \"$PUBKEY\" 48656c6c6f \"$SIG\"",
            .min_args = 3,
            .max_args = 3,
            .run = cmd_pq_verify},
    Command{.name = "wallet-create",
            .args = "FILE",
            .summary = "Creates a new wallet file and prints its recovery phrase; never overwrites a file.",
            .example = "wallet-create my.zutw",
            .min_args = 1,
            .max_args = 1,
            .run = cmd_wallet_create},
    Command{.name = "wallet-restore",
            .args = "FILE PHRASE",
            .summary = "Creates a wallet file from a recovery phrase (any spacing or letter case); never overwrites.",
            .example = "wallet-restore my.zutw " EXAMPLE_PHRASE,
            .min_args = 2,
            .max_args = 2,
            .run = cmd_wallet_restore},
    Command{.name = "wallet-info",
            .args = "FILE",
            .summary = "The wallet's counters and addresses in book order; no secret is printed.",
            .example = "wallet-info my.zutw",
            .min_args = 1,
            .max_args = 1,
            .run = cmd_wallet_info},
    Command{.name = "wallet-new-address",
            .args = "FILE p2pkh|p2wpkh|p2pq [--change]",
            .summary = "Adds an address and saves the file; prints the address only once the file holds it.",
            .example = "wallet-new-address my.zutw p2wpkh",
            .min_args = 2,
            .max_args = 2,
            .flags = "--change",
            .kind_at = 1,
            .run = cmd_wallet_new_address},
    Command{.name = "wallet-backup",
            .args = "FILE DEST",
            .summary = "Writes an encrypted copy of the wallet (same password) to DEST, reads it back and opens "
                       "it; the file then remembers its post-quantum keys as backed up. Refuses an existing DEST.",
            .example = "wallet-backup my.zutw /media/usb/my-2027-01-01.zutw",
            .min_args = 2,
            .max_args = 2,
            .run = cmd_wallet_backup},
    Command{.name = "wallet-phrase",
            .args = "FILE [--yes-print-secret]",
            .summary = "Prints the wallet's recovery phrase, only to a terminal unless --yes-print-secret is "
                       "given. The phrase does not bring back post-quantum keys.",
            .example = "wallet-phrase my.zutw",
            .min_args = 1,
            .max_args = 1,
            .flags = "--yes-print-secret",
            .run = cmd_wallet_phrase},
    Command{.name = "wallet-passwd",
            .args = "FILE",
            .summary = "Re-encrypts the wallet under a new password (at least 10 characters) from "
                       "ZUT_WALLET_NEW_PASSWORD or the next line of standard input. Backups keep their password.",
            .example = "wallet-passwd my.zutw",
            .min_args = 1,
            .max_args = 1,
            .run = cmd_wallet_passwd},
    Command{.name = "labels-export",
            .args = "FILE [OUT]",
            .summary = "Writes the wallet's labels as BIP329 JSON Lines to OUT (written whole or not at all), or to "
                       "standard output.",
            .example = "labels-export my.zutw labels.jsonl",
            .min_args = 1,
            .max_args = 2,
            .run = cmd_labels_export},
    Command{.name = "labels-import",
            .args = "FILE IN [--replace]",
            .summary = "Reads BIP329 labels (addr, tx, output) from IN into the wallet; a label that differs from "
                       "the wallet's is kept unless --replace. Prints what it did and each bad line.",
            .example = "labels-import my.zutw labels.jsonl --replace",
            .min_args = 2,
            .max_args = 2,
            .flags = "--replace",
            .run = cmd_labels_import},
    Command{.name = "labels-remove",
            .args = "FILE IN",
            .summary = "Removes the labels that the BIP329 file IN lists, where the wallet's label is still the "
                       "file's (an import undone); labels edited since stay. Prints how many went.",
            .example = "labels-remove my.zutw labels.jsonl",
            .min_args = 2,
            .max_args = 2,
            .run = cmd_labels_remove},
    Command{.name = "build-tx",
            .args = "FILE --utxos UTXOS.json --to ADDRESS --amount COINS [--fee-rate N] [--coin-type KIND] "
                    "[--height H]",
            .summary = "Builds and signs a payment offline from listed coins (legacy values as given); saves the file.",
            .example = "build-tx my.zutw --utxos utxos.json --to RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j --amount 1.5",
            .min_args = 1,
            .max_args = 1,
            .options = "--utxos --to --amount --fee-rate --coin-type --height",
            .required = "--utxos --to --amount",
            .run = cmd_build_tx},
    Command{.name = "server-call",
            .args = "HOST:PORT METHOD [PARAMS_JSON] [--tls]",
            .summary = "One request to an Electrum-protocol server after the handshake.",
            .example = "server-call 127.0.0.1:50001 blockchain.headers.subscribe",
            .min_args = 2,
            .max_args = 3,
            .flags = "--tls",
            .run = cmd_server_call},
    Command{.name = "sync",
            .args = "FILE HOST:PORT [--tls]",
            .summary =
                "Synchronises the wallet, prints its balance and coins, saves addresses found by scanning ahead.",
            .example = "sync my.zutw 127.0.0.1:50001",
            .min_args = 2,
            .max_args = 2,
            .flags = "--tls",
            .run = cmd_sync},
    Command{.name = "send",
            .args = "FILE HOST:PORT {--to ADDRESS --amount COINS | --uri URI} [--fee-rate N] [--coin-type KIND] "
                    "[--tls]",
            .summary = "Synchronises, then builds, signs and broadcasts a payment, to an address or a payment "
                       "link (--amount only for a link without one).",
            .example = "send my.zutw 127.0.0.1:50001 --to RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j --amount 0.5",
            .min_args = 2,
            .max_args = 2,
            .options = "--to --amount --uri --fee-rate --coin-type",
            .flags = "--tls",
            .run = cmd_send},
    Command{.name = "uri-make",
            .args = "ADDRESS [--amount COINS] [--label L] [--message M]",
            .summary = "A payment link (zut:ADDRESS?amount=...) for the address, as the Receive dialog writes it.",
            .example = "uri-make RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j --amount 0.5 --label \"Coffee shop\"",
            .min_args = 1,
            .max_args = 1,
            .options = "--amount --label --message",
            .run = cmd_uri_make},
    Command{.name = "uri-parse",
            .args = "URI",
            .summary = "The address, amount (base units), label and message of a payment link, or why it is refused.",
            .example = "uri-parse \"zut:RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j?amount=0.5\"",
            .min_args = 1,
            .max_args = 1,
            .run = cmd_uri_parse},
    Command{.name = "history",
            .args = "FILE HOST:PORT [--tls] [--csv]",
            .summary = "Synchronises and prints every transaction of the wallet; with --csv as a CSV file for a "
                       "spreadsheet.",
            .example = "history my.zutw 127.0.0.1:50001 --csv > history.csv",
            .min_args = 2,
            .max_args = 2,
            .flags = "--tls --csv",
            .run = cmd_history},
    Command{.name = "quantum-report",
            .args = "FILE HOST:PORT [--tls]",
            .summary = "Synchronises and prints the coins on safe, hidden, exposed and unknown addresses.",
            .example = "quantum-report my.zutw 127.0.0.1:50001",
            .min_args = 2,
            .max_args = 2,
            .flags = "--tls",
            .run = cmd_quantum_report},
    Command{.name = "move-to-pq",
            .args = "FILE HOST:PORT [--fee-rate N] [--only-exposed] [--tls]",
            .summary = "Sends the legacy and SegWit coins (or only the exposed ones) to a new post-quantum address.",
            .example = "move-to-pq my.zutw 127.0.0.1:50001 --only-exposed",
            .min_args = 2,
            .max_args = 2,
            .options = "--fee-rate",
            .flags = "--only-exposed --tls",
            .run = cmd_move_to_pq},
};

#undef EXAMPLE_PHRASE

// Whether `word` is one of the space-separated `list`.
constexpr bool listed(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const size_t sp = list.find(' ');
    // Compares whole words: in "--tls --csv" the first pass sees "--tls", the second "--csv", and
    // "--t" matches neither.
    if (list.substr(0, sp) == word) return true;
    // The last word has no space after it. npos + 1 would wrap to 0, remove nothing and loop for
    // ever, so the rest of the list is dropped instead.
    list.remove_prefix(sp == std::string_view::npos ? list.size() : sp + 1);
  }
  return false;
}

// Every command can be explained, and its example runs that command.
static_assert(std::all_of(COMMANDS.begin(), COMMANDS.end(), [](const Command& c) {
  // The name must be followed by a space or the end of the example, so an example for "sync-all"
  // would not pass for "sync".
  const bool runs_it = c.example.starts_with(c.name) &&
                       (c.example.size() == c.name.size() || c.example[c.name.size()] == ' ');
  return !c.summary.empty() && runs_it && c.min_args <= c.max_args && c.run;
}));

const Command* find_command(std::string_view name) {
  // The returned pointer is into the static table and stays valid for the whole run. A null means
  // that the name is unknown.
  for (const auto& c : COMMANDS)
    if (c.name == name) return &c;
  return nullptr;
}

// `help` itself is no entry of COMMANDS; the usage line and the help name it after them.
constexpr std::string_view HELP_USAGE = "help [COMMAND]";

std::string usage_line(const Command& c) {
  return "usage: zut-wallet-cli " + std::string(c.name) + (c.args.empty() ? "" : " ") + std::string(c.args);
}

// The one option that comes before the command: the local network's parameters for the whole run.
constexpr std::string_view DEVNET = "--devnet";

// The stream is a parameter because help belongs on standard output, while the same text after bad
// usage goes to standard error.
void print_usage(std::ostream& out) {
  out << "usage: zut-wallet-cli COMMAND ARGS... (commands:";
  for (const auto& c : COMMANDS) out << ' ' << c.name;
  out << ")\n       zut-wallet-cli " << DEVNET << " COMMAND ARGS... (on the local network, zut-devnet)"
      << "\n       zut-wallet-cli " << HELP_USAGE << " | COMMAND --help | --version\n";
}

// Every command, on standard output.
void print_help() {
  // ZUT_VERSION is joined to its neighbours by the compiler, so it has to be defined as a string
  // literal.
  std::cout << "zut-wallet-cli " ZUT_VERSION ": the core of ZUT Wallet from the shell.\n\n";
  print_usage(std::cout);
  std::cout << "\nCommands:\n";
  for (const auto& c : COMMANDS)
    std::cout << "  " << c.name << (c.args.empty() ? "" : " ") << c.args << "\n      " << c.summary << '\n';
  // The 15 seconds and the limits 1 to 3600 are written out in this text. The values in force are
  // in NetTimers and request_limit, so a change there has to be repeated here.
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

void print_help(const Command& c) {
  std::cout << usage_line(c) << '\n' << c.summary << "\nexample: zut-wallet-cli " << c.example << '\n';
}

std::string arguments(size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

// The arguments after the command's name, against its entry; Usage when they do not fit.
Args check_args(const Command& c, const std::vector<std::string>& words) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only a leading "--" makes an option: a word such as "-1" is an ordinary argument.
    if (!w.starts_with("--")) {
      a.positional.push_back(w);
    } else if (w == DEVNET || w.starts_with(std::string(DEVNET) + "=")) {
      // Tested before the command's own lists, so a misplaced --devnet is answered with where it
      // belongs, not with "unknown option".
      throw Usage{std::string(DEVNET) + " goes before the command: zut-wallet-cli " + std::string(DEVNET) + " " +
                  std::string(c.name) + " ..."};
    } else if (listed(c.options, w)) {
      if (i + 1 >= words.size()) throw Usage{w + " needs a value"};
      // Takes the next word whatever it looks like and steps over it. In "--label --tls" the label
      // is therefore the text "--tls", and in "--fee-rate -1" the value reaches parse_int.
      a.options[w] = words[++i];
    } else if (listed(c.flags, w)) {
      a.flags.push_back(w);
    } else {
      throw Usage{"unknown option " + w};
    }
  }
  const size_t n = a.positional.size();
  if (n < c.min_args || n > c.max_args) {
    // Builds "takes 2 or 3 arguments, not 1" for server-call and "takes 1 argument, not 0" for
    // wallet-info. The "or" form suits a range of two neighbouring counts, as in the present
    // table.
    const std::string takes = c.min_args == c.max_args ? arguments(c.min_args)
                                                       : std::to_string(c.min_args) + " or " + arguments(c.max_args);
    throw Usage{std::string(c.name) + " takes " + takes + ", not " + std::to_string(n)};
  }
  for (std::string_view r = c.required; !r.empty();) {
    const std::string name(r.substr(0, r.find(' ')));
    if (!a.options.count(name)) throw Usage{std::string(c.name) + " needs " + name};
    // Drops the name and the space after it. The last name has no space, and removing more than
    // the view holds would be undefined, hence the min.
    r.remove_prefix(std::min(r.size(), name.size() + 1));
  }
  auto kind = [](const std::string& text) {
    if (!parse_kind(text)) throw Usage{"unknown address kind " + text + " (p2pkh, p2wpkh or p2pq)"};
  };
  // Follows the count check, which guarantees that this position exists.
  if (c.kind_at >= 0) kind(a.positional[static_cast<size_t>(c.kind_at)]);
  if (auto it = a.options.find("--coin-type"); it != a.options.end()) kind(it->second);
  return a;
}

// Bad usage: what is wrong, then the usage line, on standard error; exit 2.
int usage_error(const std::string& problem, const Command* c) {
  // The problem often quotes words from the command line, so it goes through printable() before it
  // reaches the terminal.
  std::cerr << "zut-wallet-cli: " << printable(problem) << '\n';
  if (c)
    std::cerr << usage_line(*c) << '\n';
  else
    print_usage(std::cerr);
  return 2;
}

// `help [COMMAND]`.
int help(const std::vector<std::string>& words) {
  if (words.empty()) {
    print_help();
    return 0;
  }
  if (words.size() > 1) return usage_error("help takes one command", nullptr);
  // `help` is not in the table, so without this case "help help" would be answered with "no
  // command help".
  if (words[0] == "help") {
    print_help();
    return 0;
  }
  const Command* c = find_command(words[0]);
  if (!c) return usage_error("no command " + words[0], nullptr);
  print_help(*c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that it applies to every file a command creates later.
  use_private_umask();
  const std::vector<std::string> line(argv + 1, argv + argc);
  size_t at = 0;
  bool devnet = false;
  // Also stops at "--devnet=VALUE", so that form gets its own message instead of "unknown
  // command". The loop ends at the first other word, which is the command.
  for (; at < line.size() && (line[at] == DEVNET || line[at].starts_with(std::string(DEVNET) + "=")); ++at) {
    if (line[at] != DEVNET) return usage_error(std::string(DEVNET) + " takes no value", nullptr);
    if (devnet) return usage_error(std::string(DEVNET) + " is given twice", nullptr);
    devnet = true;
  }
  // Reached with no words at all and also with --devnet alone. The user asked for nothing, so the
  // usage goes to standard error with exit 2.
  if (at == line.size()) {
    print_usage(std::cerr);
    return 2;
  }
  // Before anything reads an address, a key or a genesis: every default network follows it.
  if (devnet) use_network(ZUT_DEVNET);
  const std::string first = line[at];
  const std::vector<std::string> words(line.begin() + static_cast<std::ptrdiff_t>(at) + 1, line.end());
  if (first == "help" || first == "--help") return help(words);
  if (first == "--version") {
    if (!words.empty()) return usage_error("--version takes no arguments", nullptr);
    std::cout << "zut-wallet-cli " ZUT_VERSION "\n";
    return 0;
  }
  const Command* cmd = find_command(first);
  if (!cmd) return usage_error("unknown command " + first, nullptr);
  // Help wins over anything else wrong on the line.
  if (std::find(words.begin(), words.end(), "--help") != words.end()) {
    print_help(*cmd);
    return 0;
  }
  Args args;
  // Checked apart from the run: nothing of the command has been started when this fails.
  try {
    args = check_args(*cmd, words);
  } catch (const Usage& u) {
    return usage_error(u.problem, cmd);
  }
  try {
    // The value is not used here; the commands that connect ask for it again. The call applies to
    // offline commands too, so a bad setting stops them as well.
    request_limit();  // a bad setting is told before any password is read
    // A command that writes its own output (not JSON) returns a discarded value.
    const json result = cmd->run(args);
    // The object is printed only after run() has returned, so a command that throws leaves no JSON
    // on standard output.
    if (!result.is_discarded()) std::cout << result.dump() << '\n';
    return 0;
  } catch (const Usage& u) {
    // Some rules are known only to the command itself, such as the payee options of send or the
    // terminal test of wallet-phrase; their Usage arrives here and gets the same usage line and
    // exit 2.
    return usage_error(u.problem, cmd);
  } catch (const std::exception& e) {
    // Errors quote outside text (a link, a server's reply): never raw bytes on a terminal.
    std::cerr << "error: " << printable(e.what()) << '\n';
    return 1;
  }
}
