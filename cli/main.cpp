// zut-wallet-cli: thin commands over the wallet core. One JSON object on success (exit 0),
// "error: MESSAGE" on failure (exit 1), a usage line on bad usage (exit 2).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/network.h"

using json = nlohmann::ordered_json;
using namespace zut;

namespace {

struct Usage {
  std::string text;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // --name value
  std::vector<std::string> flags;              // --name

  const std::string& at(size_t i, const char* usage) const {
    if (i >= positional.size()) throw Usage{usage};
    return positional[i];
  }
};

// Options that take a value; every other --name is a flag.
const std::vector<std::string> VALUE_OPTIONS = {"--passphrase"};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), s) != VALUE_OPTIONS.end()) {
      if (i + 1 >= argc) throw Usage{s + " needs a value"};
      a.options[s] = argv[++i];
    } else if (s.rfind("--", 0) == 0) {
      a.flags.push_back(s);
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

json cmd_mnemonic_new(const Args&) { return {{"mnemonic", generate_mnemonic(128)}}; }

json cmd_mnemonic_check(const Args& a) {
  return {{"valid", validate_mnemonic(a.at(0, "mnemonic-check PHRASE"))}};
}

json cmd_mnemonic_seed(const Args& a) {
  auto it = a.options.find("--passphrase");
  return {{"seed", to_hex(mnemonic_to_seed(a.at(0, "mnemonic-seed PHRASE [--passphrase P]"),
                                           it == a.options.end() ? "" : it->second))}};
}

json cmd_derive(const Args& a) {
  const char* usage = "derive SEED_HEX PATH";
  HDKey node = HDKey::from_seed(from_hex(a.at(0, usage))).derive(a.at(1, usage));
  return {{"privkey", to_hex(node.privkey)}, {"chaincode", to_hex(node.chaincode)},
          {"pubkey", to_hex(node.pubkey)},   {"depth", node.depth},
          {"fingerprint", to_hex(node.fingerprint)}, {"index", node.index}};
}

json cmd_address(const Args& a) {
  const char* usage = "address p2pkh|p2wpkh|p2pq PUBKEY_HEX";
  const std::string& kind = a.at(0, usage);
  Bytes pub = from_hex(a.at(1, usage));
  std::string addr;
  if (kind == "p2pkh" || kind == "p2wpkh") {
    if (pub.size() != 33 && pub.size() != 65) throw InvalidValue("Invalid public key length: " + std::to_string(pub.size()));
    addr = kind == "p2pkh" ? pubkey_to_p2pkh_address(pub) : pubkey_to_p2wpkh_address(pub);
  } else if (kind == "p2pq") {
    if (pub.size() != 1312) throw InvalidValue("Invalid ML-DSA-44 public key length: " + std::to_string(pub.size()));
    addr = pubkey_to_pq_address(pub);
  } else {
    throw Usage{usage};
  }
  Bytes script = address_to_script(addr);
  return {{"address", addr}, {"script", to_hex(script)}, {"scripthash", script_to_scripthash(script)}};
}

json cmd_decode_address(const Args& a) {
  Bytes script = address_to_script(a.at(0, "decode-address ADDRESS"));
  return {{"script", to_hex(script)}, {"kind", script_kind(script)}};
}

// HOST:PORT, with IPv6 hosts in brackets ([::1]:50001).
std::pair<std::string, uint16_t> host_port(const std::string& text) {
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535)
    throw InvalidValue("Invalid HOST:PORT: " + text);
  return {host, static_cast<uint16_t>(std::stoul(port))};
}

bool has_flag(const Args& a, const std::string& flag) {
  return std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end();
}

// Runs one coroutine on a private event loop until it finishes; the client's own tasks are
// simply dropped with the loop.
template <class T>
T run_on_loop(std::function<asio::awaitable<T>(asio::io_context&)> body) {
  asio::io_context io;
  std::exception_ptr failure;
  std::optional<T> value;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

asio::awaitable<json> server_call(asio::io_context& io, std::string host, uint16_t port, bool tls, std::string method,
                                  json params) {
  auto client = std::make_shared<ElectrumClient>(io.get_executor(), host, port, tls);
  if (!co_await client->connect()) throw ConnectionError("Could not connect to " + host + ":" + std::to_string(port));
  auto result = co_await client->send(std::move(method), std::move(params));
  co_await client->disconnect();
  co_return json{{"result", result ? *result : json()}};
}

json cmd_server_call(const Args& a) {
  const char* usage = "server-call HOST:PORT METHOD [PARAMS_JSON] [--tls]";
  auto [host, port] = host_port(a.at(0, usage));
  std::string method = a.at(1, usage);
  json params = json::array();
  if (a.positional.size() > 2) {
    auto parsed = proto::parse_json(a.positional[2]);
    if (!parsed) throw InvalidValue("PARAMS_JSON is not JSON");
    if (!parsed->is_array()) throw InvalidValue("PARAMS_JSON must be a JSON array");
    params = std::move(*parsed);
  }
  bool tls = has_flag(a, "--tls");
  return run_on_loop<json>([&, host = host, port = port](asio::io_context& io) {
    return server_call(io, host, port, tls, method, params);
  });
}

const std::map<std::string, std::function<json(const Args&)>> COMMANDS = {
    {"mnemonic-new", cmd_mnemonic_new},
    {"mnemonic-check", cmd_mnemonic_check},
    {"mnemonic-seed", cmd_mnemonic_seed},
    {"derive", cmd_derive},
    {"address", cmd_address},
    {"decode-address", cmd_decode_address},
    {"server-call", cmd_server_call},
};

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
  auto cmd = COMMANDS.find(argv[1]);
  if (cmd == COMMANDS.end()) {
    print_usage();
    return 2;
  }
  try {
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
