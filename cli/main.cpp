// zut-wallet-cli: thin commands over the wallet core. One JSON object on success (exit 0),
// "error: MESSAGE" on failure (exit 1), a usage line on bad usage (exit 2).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/network.h"
#include "core/spend.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/quantum.h"
#include "cli/utxo_list.h"

using json = nlohmann::ordered_json;
using namespace zut;

namespace {

// Thrown for bad usage. It does not derive from std::exception, so main tells it apart from a
// failed command and exits with 2 instead of 1.
struct Usage {
  std::string text;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // --name value
  std::vector<std::string> flags;              // --name

  // Returns a reference into this object. Commands keep such references for their whole run, which
  // works because main's Args lives until the command has returned and its result is printed.
  const std::string& at(size_t i, const char* usage) const {
    if (i >= positional.size()) throw Usage{usage};
    return positional[i];
  }
};

// Options that take a value; every other --name is a flag.
const std::vector<std::string> VALUE_OPTIONS = {"--passphrase", "--utxos",     "--to",    "--amount",
                                                "--fee-rate",   "--coin-type", "--height"};

// Reading starts at argv[2], after the command name. For example, "send w.zutw host:50001 --to X
// --tls" gives two positional arguments, the option --to with value X and the flag --tls.
Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), s) != VALUE_OPTIONS.end()) {
      if (i + 1 >= argc) throw Usage{s + " needs a value"};
      // The next argument is taken as the value whatever it looks like, even if it begins with
      // "--". When an option is repeated, the last value wins.
      a.options[s] = argv[++i];
    } else if (s.rfind("--", 0) == 0) {
      a.flags.push_back(s);
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// 128 bits of entropy make a phrase of 12 words.
json cmd_mnemonic_new(const Args&) { return {{"mnemonic", generate_mnemonic(128)}}; }

json cmd_mnemonic_check(const Args& a) { return {{"valid", validate_mnemonic(a.at(0, "mnemonic-check PHRASE"))}}; }

// A missing passphrase is passed on as an empty one, which BIP39 treats as the same thing.
json cmd_mnemonic_seed(const Args& a) {
  auto it = a.options.find("--passphrase");
  return {{"seed", to_hex(mnemonic_to_seed(a.at(0, "mnemonic-seed PHRASE [--passphrase P]"),
                                           it == a.options.end() ? "" : it->second))}};
}

json cmd_derive(const Args& a) {
  const char* usage = "derive SEED_HEX PATH";
  HDKey node = HDKey::from_seed(from_hex(a.at(0, usage))).derive(a.at(1, usage));
  return {{"privkey", to_hex(node.privkey)},         {"chaincode", to_hex(node.chaincode)},
          {"pubkey", to_hex(node.pubkey)},           {"depth", node.depth},
          {"fingerprint", to_hex(node.fingerprint)}, {"index", node.index}};
}

// The key length is checked against the kind before an address is made: 1312 bytes for p2pq, 33
// (compressed) or 65 (uncompressed) for the other two. The script is decoded from the finished
// address, not built from the key, so the output shows what the address itself leads to.
json cmd_address(const Args& a) {
  const char* usage = "address p2pkh|p2wpkh|p2pq PUBKEY_HEX";
  const auto kind = parse_kind(a.at(0, usage));
  if (!kind) throw Usage{usage};
  Bytes pub = from_hex(a.at(1, usage));
  std::string addr;
  if (kind == AddressKind::p2pq) {
    if (pub.size() != 1312) throw InvalidValue("Invalid ML-DSA-44 public key length: " + std::to_string(pub.size()));
    addr = pubkey_to_pq_address(pub);
  } else {
    if (pub.size() != 33 && pub.size() != 65)
      throw InvalidValue("Invalid public key length: " + std::to_string(pub.size()));
    addr = kind == AddressKind::p2pkh ? pubkey_to_p2pkh_address(pub) : pubkey_to_p2wpkh_address(pub);
  }
  Bytes script = address_to_script(addr);
  return {{"address", addr}, {"script", to_hex(script)}, {"scripthash", script_to_scripthash(script)}};
}

json cmd_decode_address(const Args& a) {
  Bytes script = address_to_script(a.at(0, "decode-address ADDRESS"));
  return {{"script", to_hex(script)}, {"kind", kind_name(script_kind(script))}};
}

json cmd_pq_keygen(const Args&) {
  auto [priv, pub] = generate_pq_keypair();
  return {{"privkey", to_hex(priv)}, {"pubkey", to_hex(pub)}};
}

// sign_pq takes the message first and the private key second, the reverse of the command line.
// Both are hex here and plain bytes there, so swapping them would still compile.
json cmd_pq_sign(const Args& a) {
  const char* usage = "pq-sign PRIVKEY_HEX MSG_HEX";
  return {{"signature", to_hex(sign_pq(from_hex(a.at(1, usage)), from_hex(a.at(0, usage))))}};
}

// The argument order differs here too: verify_pq takes message, signature, public key, while the
// command line gives the key first.
json cmd_pq_verify(const Args& a) {
  const char* usage = "pq-verify PUBKEY_HEX MSG_HEX SIG_HEX";
  return {{"valid", verify_pq(from_hex(a.at(1, usage)), from_hex(a.at(2, usage)), from_hex(a.at(0, usage)))}};
}

// The password: ZUT_WALLET_PASSWORD when set, else one line of standard input. Never an argument,
// which other users could read from the process list.
std::string read_password() {
  // A variable that is set but empty counts as an empty password; standard input is not read then.
  if (const char* env = std::getenv("ZUT_WALLET_PASSWORD")) return env;
  std::string line;
  // An empty line is accepted as an empty password. The error is for input that ends before giving
  // a single character.
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No password: set ZUT_WALLET_PASSWORD or give it on standard input");
  return line;
}

// Callers take the file's lock first, so this check and the later save fall under the same lock.
void refuse_existing(const std::string& file) {
  if (std::filesystem::exists(file)) throw InvalidValue("File already exists: " + file);
}

json address_list(const ZUTWallet& w) {
  json out = json::array();
  for (const auto& a : w.get_all_addresses()) out.push_back(a);
  return out;
}

json cmd_wallet_create(const Args& a) {
  const std::string& file = a.at(0, "wallet-create FILE");
  // Kept in a named local so that it is held until the command returns; a discarded temporary
  // would be gone before the save.
  auto lock = WalletLock::acquire(file);
  refuse_existing(file);
  std::string password = read_password();
  auto [wallet, mnemonic] = ZUTWallet::create_new();
  // The save comes before the return, so a failed write throws and no phrase is printed for a
  // wallet that is not on disk.
  wallet->save(file, password);
  return {{"mnemonic", mnemonic}, {"addresses", address_list(*wallet)}};
}

json cmd_wallet_restore(const Args& a) {
  const char* usage = "wallet-restore FILE PHRASE";
  const std::string& file = a.at(0, usage);
  const std::string& phrase = a.at(1, usage);
  auto lock = WalletLock::acquire(file);
  refuse_existing(file);
  auto wallet = ZUTWallet::from_mnemonic(phrase);
  wallet->save(file, read_password());
  return {{"addresses", address_list(*wallet)}};
}

json cmd_wallet_info(const Args& a) {
  auto wallet = ZUTWallet::load(a.at(0, "wallet-info FILE"), read_password());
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
  const char* usage = "wallet-new-address FILE p2pkh|p2wpkh|p2pq [--change]";
  const std::string& file = a.at(0, usage);
  const auto kind = parse_kind(a.at(1, usage));
  if (!kind) throw Usage{usage};
  bool change = std::find(a.flags.begin(), a.flags.end(), "--change") != a.flags.end();
  // The password is read before the lock is taken, so waiting for someone to type does not keep
  // the file locked. Loading comes after the lock, so the change is made to the file's current
  // contents.
  std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);
  std::string address = wallet->new_address(*kind, change);
  // Saved before the address is printed, so an address shown to the user can be found in the file
  // again.
  wallet->save(file, password);
  return {{"address", address}};
}

// ---- Transactions -------------------------------------------------------------------------

std::optional<std::string> option(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  return it == a.options.end() ? std::nullopt : std::optional(it->second);
}

// The whole text must be a number. "12x" is refused because stoll uses 2 of its 3 characters, and
// a number too large for the type throws and ends up as the same error. A sign is accepted, so
// "-5" comes back as -5 and limits are left to the code that uses the value.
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

// Coins as a plain decimal number with at most 8 decimals, the same rule as the send dialog;
// base units out.
int64_t parse_coins(const std::string& text) {
  auto units = parse_amount(text);
  if (!units) throw InvalidValue("Invalid amount: " + text + " (a decimal number of coins, at most 8 decimals)");
  return *units;
}

// Without the option the result is empty and the choice is left to the payment code. An unknown
// kind is a usage error (exit 2), while a malformed number in another option is a failure (exit
// 1).
std::optional<AddressKind> coin_type_option(const Args& a, const char* usage) {
  auto text = option(a, "--coin-type");
  if (!text) return std::nullopt;
  auto kind = parse_kind(*text);
  if (!kind) throw Usage{usage};
  return kind;
}

// Makes the listed outputs the wallet's unspent outputs, with per-address balance records.
void plant_utxos(ZUTWallet& wallet, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InvalidValue("Cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // read_utxo_list has already refused addresses that are not in the wallet, so the address info
  // can be dereferenced without a test.
  for (const auto& [address, entry] : read_utxo_list(text, wallet))
    wallet._replace_address_state(wallet.get_address_info(address)->scripthash, entry.first, entry.second,
                                  std::nullopt);
}

json cmd_build_tx(const Args& a) {
  const char* usage =
      "build-tx FILE --utxos UTXOS.json --to ADDRESS --amount COINS [--fee-rate N] [--coin-type KIND] [--height H] "
      "(offline: values of legacy coins are taken as given)";
  // All options are parsed before the password is asked for and the file is locked, so a mistyped
  // command fails without touching the wallet.
  const std::string& file = a.at(0, usage);
  auto utxos = option(a, "--utxos"), to = option(a, "--to"), amount = option(a, "--amount");
  if (!utxos || !to || !amount) throw Usage{usage};
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  int64_t height = 0;
  if (auto h = option(a, "--height")) height = parse_int(*h, "height");
  const auto coin_type = coin_type_option(a, usage);
  const int64_t units = parse_coins(*amount);

  std::string password = read_password();
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);
  plant_utxos(*wallet, *utxos);
  // Counted before the build, so that the handler below can tell whether the build added an
  // address.
  const size_t book = wallet->addresses().size();
  Transaction tx;
  try {
    tx = TxBuilder().build_from_wallet(*wallet, *to, units, fee_rate, height, coin_type);
  } catch (...) {
    // A refused payment may still have made a change address; keep it on disk.
    if (wallet->addresses().size() != book) wallet->save(file, password);
    throw;
  }
  // Saved before the transaction is printed: a change address it pays to must be on disk before
  // anyone can broadcast the hex.
  wallet->save(file, password);

  const int64_t fee = paid_fee(tx);
  // Change is looked for in the second output only, and is reported when that script belongs to
  // the wallet. With a single output, or a second one that is not ours, change_address stays null.
  json change = nullptr;
  if (tx.outputs.size() > 1)
    for (const auto& info : wallet->addresses())
      if (info.script == tx.outputs[1].script) change = info.address;
  return {{"txid", tx.txid()}, {"hex", tx.hex()}, {"fee", fee}, {"change_address", change}};
}

// ---- Network --------------------------------------------------------------------------------

// HOST:PORT, with IPv6 hosts in brackets ([::1]:50001).
std::pair<std::string, uint16_t> host_port(const std::string& text) {
  // The last colon separates the port, so "[::1]:50001" splits into "[::1]" and "50001". Without a
  // colon both parts stay empty and are refused below.
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Allowing only digits rules out the signs and spaces that stoul would accept, and the limit of
  // five keeps it from overflowing. Values from 65536 to 99999 still get through here and are
  // caught by the range test, which runs stoul only when this check passed.
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
    throw InvalidValue("Invalid HOST:PORT: " + text);
  return {host, static_cast<uint16_t>(std::stoul(port))};
}

bool has_flag(const Args& a, const std::string& flag) {
  return std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end();
}

// Runs one coroutine on a private event loop until it finishes. Tasks still suspended then are
// destroyed at once, and `release` lets go of what else belongs to the loop, before it goes.
template <class T>
T run_on_loop(std::function<asio::awaitable<T>(asio::io_context&)> body, std::function<void()> release = {}) {
  EventLoop io;
  std::exception_ptr failure;
  std::optional<T> value;
  // The handler sets either failure or value, then stops the loop, which ends run() even if
  // background tasks are still waiting. A coroutine lambda keeps its captures in the lambda
  // object, not in its frame; body is a parameter and so lives until this function returns.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    io.stop();
  });
  io.run();
  io.shutdown();
  if (release) release();
  // Rethrown only after the shutdown and release, so a failed coroutine gets the same cleanup as a
  // successful one.
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

// The strings and params are taken by value because the coroutine suspends: the copies live in its
// frame and do not depend on the caller's variables.
asio::awaitable<json> server_call(asio::io_context& io, std::string host, uint16_t port, bool tls, std::string method,
                                  json params) {
  auto client = std::make_shared<ElectrumClient>(io.get_executor(), host, port, tls);
  if (!co_await client->connect()) throw ConnectionError("Could not connect to " + host + ":" + std::to_string(port));
  // The server's chain is checked before the method is sent, so a server of another chain never
  // receives the call.
  if (auto refusal = co_await other_chain_refusal(*client, NETWORK.genesis)) {
    co_await client->disconnect();
    throw ConnectionError(*refusal);
  }
  auto result = co_await client->send(std::move(method), std::move(params));
  co_await client->disconnect();
  // A missing result is printed as JSON null.
  co_return json{{"result", result ? *result : json()}};
}

json cmd_server_call(const Args& a) {
  const char* usage = "server-call HOST:PORT METHOD [PARAMS_JSON] [--tls]";
  auto [host, port] = host_port(a.at(0, usage));
  std::string method = a.at(1, usage);
  json params = json::array();
  if (a.positional.size() > 2) {
    // The parameters are checked before any connection is made, so malformed JSON fails without
    // network traffic. When they are left out, an empty array is sent.
    auto parsed = proto::parse_json(a.positional[2]);
    if (!parsed) throw InvalidValue("PARAMS_JSON is not JSON");
    if (!parsed->is_array()) throw InvalidValue("PARAMS_JSON must be a JSON array");
    params = std::move(*parsed);
  }
  bool tls = has_flag(a, "--tls");
  // This lambda is an ordinary function, not a coroutine: it copies its captures into
  // server_call's parameters at once, so none of its references are needed after the first
  // suspension.
  return run_on_loop<json>(
      [&, host = host, port = port](asio::io_context& io) { return server_call(io, host, port, tls, method, params); });
}

// ---- Wallet over the network ----------------------------------------------------------------

// Runs on the loop thread.
asio::awaitable<void> run_manager(NetworkManager& m, std::vector<ServerEntry> list, bool& ended) {
  // ended turns true only when start returns; with_manager polls it after asking the manager to
  // stop.
  co_await m.start(std::move(list));
  ended = true;
}

// Runs on the loop thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // The timer is part of this coroutine's frame, so it stays alive for the whole wait, and other
  // tasks on the loop run meanwhile.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `flow` with a manager connected to the one server entry, running in the background;
// stops it afterwards. ConnectionError when no connection with a tip comes within the limits.
json with_manager(const std::string& host, uint16_t port, bool tls, ZUTWallet& wallet,
                  std::function<asio::awaitable<json>(NetworkManager&)> flow) {
  NetworkManager m;  // outlives the loop and every task on it
  // One attempt: the next would start at once, which tells that the first has ended.
  m.timers.pause = std::chrono::milliseconds(0);
  // Why the attempt ended, when it got as far as the server's answer (another chain, say).
  std::string reason;
  // Each call overwrites the previous text, so the error below reports the latest reason. An empty
  // reason falls back to the general message.
  m.on_disconnected = [&reason](const std::string& r) { reason = r; };
  return run_on_loop<json>(
      [&](asio::io_context& io) -> asio::awaitable<json> {
        // Runs on the loop thread.
        bool ended = false;
        std::vector<ServerEntry> list = {{host, port, tls}};
        asio::co_spawn(io, run_manager(m, std::move(list), ended), asio::detached);
        const auto step = std::chrono::milliseconds(5);
        // The limit covers one connection attempt plus one request. It uses the steady clock,
        // which changes to the system time do not move.
        const auto limit = std::chrono::steady_clock::now() + m.timers.connect + m.timers.request;
        // A height of 0 is not enough to show that a tip has arrived, so a tip hash is accepted as
        // proof as well; this lets a chain that holds only its first block count as ready.
        auto ready = [&] { return m.client && m.client->connected() && (m.height > 0 || !m.tip_hash.empty()); };
        while (!ready() && m.server_idx < 2 && std::chrono::steady_clock::now() < limit) co_await pause(step);
        // A server_idx of 2 means the manager has moved on to a second attempt, so the first has
        // failed. The throw skips m.stop(); the manager's task is then destroyed by the shutdown
        // in run_on_loop.
        if (!m.client || !m.client->connected() || m.server_idx >= 2)
          throw ConnectionError(!reason.empty() ? reason : "Could not connect to " + host + ":" + std::to_string(port));
        // The exception is stored because co_await is not allowed inside a catch block, and the
        // manager has to be stopped whether flow succeeds or throws. It is rethrown once that is
        // done.
        std::exception_ptr failure;
        json out;
        try {
          out = co_await flow(m);
        } catch (...) {
          failure = std::current_exception();
        }
        co_await m.stop();
        // Waits up to 200 times 5 ms, about one second, for the manager's task to finish by
        // itself. If it has not, the loop's shutdown destroys it.
        for (int i = 0; i < 200 && !ended; ++i) co_await pause(step);
        if (failure) std::rethrow_exception(failure);
        co_return out;
      },
      [&] {
        // The client's sockets and timers and the wallet's lock belong to the loop.
        m.client.reset();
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
  const char* usage = "sync FILE HOST:PORT [--tls]";
  const std::string& file = a.at(0, usage);
  auto [host, port] = host_port(a.at(1, usage));
  const std::string password = read_password();
  auto wallet = ZUTWallet::load(file, password);
  // Declared outside the coroutine because it is filled during the sync but read after the loop
  // has gone.
  std::vector<std::string> found;
  json out = with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    std::string status;
    wallet->on_sync_status = [&status](const std::string& s) { status = s; };
    wallet->on_addresses_found = [&found](const std::vector<std::string>& a) { found = a; };
    co_await wallet->sync(m);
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
  // Added to the output even when nothing was found, as an empty array, so a reader of the JSON
  // can rely on the key.
  out["found"] = found;
  return out;
}

// The spend path of a CLI command: the file is saved on the loop thread, and the payment waits
// for the write.
SpendPath spend_path(ZUTWallet& wallet, NetworkManager& m, const std::string& file, const std::string& password,
                     const WalletHistory* history) {
  // The file name and password are copied into the save callback, which therefore does not depend
  // on the caller's strings. The wallet, the manager and the history are not copied here and must
  // outlive the returned object; cmd_send passes no history, cmd_move_to_pq does.
  return SpendPath(
      wallet, m,
      [&wallet, file, password]() -> asio::awaitable<void> {
        wallet.save(file, password);
        co_return;
      },
      history);
}

json cmd_send(const Args& a) {
  const char* usage = "send FILE HOST:PORT --to ADDRESS --amount COINS [--fee-rate N] [--coin-type KIND] [--tls]";
  const std::string& file = a.at(0, usage);
  auto [host, port] = host_port(a.at(1, usage));
  auto to = option(a, "--to"), amount = option(a, "--amount");
  if (!to || !amount) throw Usage{usage};
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  const auto coin_type = coin_type_option(a, usage);
  const int64_t units = parse_coins(*amount);
  const std::string password = read_password();
  // Held from before the load until the command returns, across the whole exchange with the
  // server, so the saves below write back a wallet that was loaded under the same lock.
  auto lock = WalletLock::acquire(file);
  auto wallet = ZUTWallet::load(file, password);

  return with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    const size_t book = wallet->address_count();
    co_await wallet->sync(m);
    SpendPath spend = spend_path(*wallet, m, file, password, nullptr);
    // A named request: g++ 12 destroys a temporary argument of a coroutine twice.
    const PaymentRequest request{*to, units, fee_rate, coin_type};
    SentPayment sent;
    try {
      sent = co_await spend.pay(request);
    } catch (...) {
      // A refused payment may still have made a change address, and the sync may have found
      // addresses by scanning ahead; keep them on disk.
      if (wallet->address_count() != book) wallet->save(file, password);
      throw;
    }
    // After a successful payment the file is written without comparing the counts.
    wallet->save(file, password);
    co_return json{{"txid", sent.txid}, {"fee", sent.fee}};
  });
}

// Tells an unknown amount or time apart from a real zero: no value becomes null, while 0 stays 0.
json or_null(const std::optional<int64_t>& v) { return v ? json(*v) : json(); }

// Works on a wallet in memory: it takes no lock and saves nothing, so addresses found during its
// sync are not kept.
json cmd_history(const Args& a) {
  const char* usage = "history FILE HOST:PORT [--tls]";
  const std::string& file = a.at(0, usage);
  auto [host, port] = host_port(a.at(1, usage));
  auto wallet = ZUTWallet::load(file, read_password());
  return with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await wallet->sync(m);
    // The history starts empty on each run and is filled from the server after the sync, because
    // update works on the wallet's synced state.
    WalletHistory history;
    co_await history.update(*wallet, m);
    json rows = json::array();
    for (const auto& r : history.rows(m.height.load()))
      rows.push_back({{"txid", r.txid},
                      {"height", r.height},
                      {"confirmations", r.confirmations},
                      {"time", or_null(r.time)},
                      {"received", or_null(r.received)},
                      {"sent", or_null(r.sent)},
                      {"net", or_null(r.net)},
                      {"fee", or_null(r.fee)}});
    co_return json{{"transactions", rows}};
  });
}

// Like cmd_history, it syncs, then fills a history, and leaves the file alone. The report needs
// both steps first, as it is computed from the wallet and the history together.
json cmd_quantum_report(const Args& a) {
  const char* usage = "quantum-report FILE HOST:PORT [--tls]";
  const std::string& file = a.at(0, usage);
  auto [host, port] = host_port(a.at(1, usage));
  auto wallet = ZUTWallet::load(file, read_password());
  return with_manager(host, port, has_flag(a, "--tls"), *wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await wallet->sync(m);
    WalletHistory history;
    co_await history.update(*wallet, m);
    const QuantumReport r = quantum_report(*wallet, history);
    co_return json{{"safe", r.safe},
                   {"hidden", r.hidden},
                   {"exposed", r.exposed},
                   {"unknown", r.unknown},
                   {"exposed_addresses", r.exposed_addresses}};
  });
}

json cmd_move_to_pq(const Args& a) {
  const char* usage = "move-to-pq FILE HOST:PORT [--fee-rate N] [--only-exposed] [--tls]";
  const std::string& file = a.at(0, usage);
  auto [host, port] = host_port(a.at(1, usage));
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
    WalletHistory history;
    co_await history.update(*wallet, m);
    SpendPath spend = spend_path(*wallet, m, file, password, &history);
    // The candidates depend on the scripts that have already been spent from, so they can be
    // picked only after history.update. With --only-exposed the choice is narrowed further.
    const auto coins = move_candidates(*wallet, m.height, history.spent_scripts(), only_exposed);
    SentPayment sent;
    try {
      // The refusal is thrown inside the try block on purpose of the handler: addresses found by
      // the sync are saved on this path too.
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

// The single table behind both the lookup in main and the list in print_usage, so a new command
// needs just an entry here. The map sorts its keys, so the usage line lists the names
// alphabetically and not in the order written.
const std::map<std::string, std::function<json(const Args&)>> COMMANDS = {
    {"mnemonic-new", cmd_mnemonic_new},
    {"mnemonic-check", cmd_mnemonic_check},
    {"mnemonic-seed", cmd_mnemonic_seed},
    {"derive", cmd_derive},
    {"address", cmd_address},
    {"decode-address", cmd_decode_address},
    {"pq-keygen", cmd_pq_keygen},
    {"pq-sign", cmd_pq_sign},
    {"pq-verify", cmd_pq_verify},
    {"wallet-create", cmd_wallet_create},
    {"wallet-restore", cmd_wallet_restore},
    {"wallet-info", cmd_wallet_info},
    {"wallet-new-address", cmd_wallet_new_address},
    {"build-tx", cmd_build_tx},
    {"server-call", cmd_server_call},
    {"sync", cmd_sync},
    {"send", cmd_send},
    {"history", cmd_history},
    {"quantum-report", cmd_quantum_report},
    {"move-to-pq", cmd_move_to_pq},
};

// Written to standard error, so standard output carries nothing but a command's JSON.
void print_usage() {
  std::cerr << "usage: zut-wallet-cli COMMAND ARGS... (commands:";
  for (const auto& [name, fn] : COMMANDS) std::cerr << ' ' << name;
  std::cerr << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return 2;
  }
  // The name is looked up before the other arguments are parsed, so an unknown command gives the
  // general usage line whatever follows it.
  auto cmd = COMMANDS.find(argv[1]);
  if (cmd == COMMANDS.end()) {
    print_usage();
    return 2;
  }
  try {
    // The command runs and its result is turned into text before anything is written, so a command
    // that throws leaves standard output empty. The parsed Args is a temporary that lasts to the
    // end of this statement, which keeps the references handed out by Args::at valid.
    std::cout << cmd->second(parse_args(argc, argv)).dump() << '\n';
    return 0;
  } catch (const Usage& u) {
    std::cerr << "usage: zut-wallet-cli " << u.text << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
