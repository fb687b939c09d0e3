// Records that several layers share: an address of the wallet with its keys, and a coin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common.h"

namespace zut {

// The three kinds of address, cheapest input first (the spending order of coin selection).
enum class AddressKind : uint8_t { p2pkh = 0, p2wpkh = 1, p2pq = 2 };

// "p2pkh", "p2wpkh" or "p2pq": the texts of the wallet file, the CLI and labels.
std::string_view kind_name(AddressKind kind);
// The kind a text names, or absent.
[[nodiscard]] std::optional<AddressKind> parse_kind(std::string_view text);

struct AddressInfo {
  std::string address;
  Bytes script;
  std::string scripthash;
  Bytes privkey;  // 32-byte secp256k1 secret; 2560-byte ML-DSA-44 secret key for p2pq
  Bytes pubkey;   // 33-byte compressed key; 1312-byte ML-DSA-44 public key for p2pq
  std::string path;
  AddressKind addr_type = AddressKind::p2pkh;
  bool is_change = false;
  uint32_t index = 0;
};

struct UTXO {
  std::string txid;
  uint32_t vout = 0;
  int64_t value = 0;
  std::string address;
  Bytes script;  // empty when the address is no longer in the book
  int64_t height = 0;
  int64_t confirmations = 0;
  bool is_coinbase = false;
};

}  // namespace zut
