// The wallet file's body and header as bytes, apart from the disk and the key derivation, so
// that the file's readers can be driven directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.h"
#include "core/wallet/labels.h"

namespace zut {

struct WalletBody {
  struct Hd {
    uint32_t index;
    bool is_change;
    bool operator==(const Hd&) const = default;
  };
  struct Pq {
    Bytes privkey;
    Bytes pubkey;
    bool is_change;
    bool operator==(const Pq&) const = default;
  };
  std::string mnemonic;
  std::optional<uint32_t> receive_index;
  std::optional<uint32_t> change_index;
  std::optional<std::vector<Hd>> legacy;  // absent in an older body
  std::vector<Hd> segwit;
  std::vector<Pq> pq;
  // The name of the network the wallet was made for; older bodies, without it, are all of the
  // main network.
  std::string network = "mainnet";
  // Post-quantum addresses held by at least one backup that was read back and checked; absent
  // in older bodies, where no key counts as backed up.
  std::optional<std::vector<std::string>> pq_backed_up = std::nullopt;
  // The user's labels; written only when there are some, so a body without them is unchanged.
  std::vector<LabelRecord> labels = {};
  bool operator==(const WalletBody&) const = default;
};

inline constexpr size_t WALLET_HEADER_SIZE = 10;  // the magic and the version byte

// The key-derivation version of a file's first bytes; InvalidValue "Not a valid ZUT wallet
// file" when they are not a wallet header.
int wallet_file_version(ByteView header);

// A body whose shape has been checked; InvalidValue "Wallet file is damaged" otherwise.
WalletBody parse_wallet_body(ByteView plain);
// The body as saved: one line of JSON; what is absent in `body` is left out. The network member
// is `network_name`, whatever `body` says.
std::string write_wallet_body(const WalletBody& body, std::string_view network_name);

// Why a wallet made for the network named `file_network` cannot open on the network named
// `network`: the refusal in the user's words, with the way out; nullopt when they are the same.
[[nodiscard]] std::optional<std::string> network_refusal(std::string_view file_network, std::string_view network);

}  // namespace zut
