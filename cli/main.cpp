// zut-wallet-cli: thin commands over the wallet core. One JSON object on success (exit 0),
// "error: MESSAGE" on failure (exit 1), a usage line on bad usage (exit 2).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/network.h"
#include "core/wallet.h"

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

json cmd_pq_keygen(const Args&) {
  auto [priv, pub] = generate_pq_keypair();
  return {{"privkey", to_hex(priv)}, {"pubkey", to_hex(pub)}};
}

json cmd_pq_sign(const Args& a) {
  const char* usage = "pq-sign PRIVKEY_HEX MSG_HEX";
  return {{"signature", to_hex(sign_pq(from_hex(a.at(1, usage)), from_hex(a.at(0, usage))))}};
}

json cmd_pq_verify(const Args& a) {
  const char* usage = "pq-verify PUBKEY_HEX MSG_HEX SIG_HEX";
  return {{"valid", verify_pq(from_hex(a.at(1, usage)), from_hex(a.at(2, usage)), from_hex(a.at(0, usage)))}};
}

// The password: ZUT_WALLET_PASSWORD when set, else one line of standard input. Never an argument,
// which other users could read from the process list.
std::string read_password() {
  if (const char* env = std::getenv("ZUT_WALLET_PASSWORD")) return env;
  std::string line;
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No password: set ZUT_WALLET_PASSWORD or give it on standard input");
  return line;
}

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
  refuse_existing(file);
  std::string password = read_password();
  auto [wallet, mnemonic] = ZUTWallet::create_new();
  wallet->save(file, password);
  return {{"mnemonic", mnemonic}, {"addresses", address_list(*wallet)}};
}

json cmd_wallet_restore(const Args& a) {
  const char* usage = "wallet-restore FILE PHRASE";
  const std::string& file = a.at(0, usage);
  const std::string& phrase = a.at(1, usage);
  refuse_existing(file);
  auto wallet = ZUTWallet::from_mnemonic(phrase);
  wallet->save(file, read_password());
  return {{"addresses", address_list(*wallet)}};
}

json cmd_wallet_info(const Args& a) {
  auto wallet = ZUTWallet::load(a.at(0, "wallet-info FILE"), read_password());
  json addrs = json::array();
  for (const auto& info : wallet->addresses())
    addrs.push_back({{"address", info.address}, {"addr_type", info.addr_type}, {"is_change", info.is_change},
                     {"index", info.index}, {"path", info.path}, {"scripthash", info.scripthash}});
  return {{"network", wallet->network.name}, {"receive_index", wallet->receive_index()},
          {"change_index", wallet->change_index()}, {"addresses", addrs}};
}

json cmd_wallet_new_address(const Args& a) {
  const char* usage = "wallet-new-address FILE p2pkh|p2wpkh|p2pq [--change]";
  const std::string& file = a.at(0, usage);
  const std::string& kind = a.at(1, usage);
  if (kind != "p2pkh" && kind != "p2wpkh" && kind != "p2pq") throw Usage{usage};
  bool change = std::find(a.flags.begin(), a.flags.end(), "--change") != a.flags.end();
  std::string password = read_password();
  auto wallet = ZUTWallet::load(file, password);
  std::string address = wallet->new_address(kind, change);
  wallet->save(file, password);
  return {{"address", address}};
}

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
