/*
 * Turns public keys into address text, address text into output scripts, and some scripts back
 * into addresses, using the prefixes and hrp of a network. Callers that pass no network get the
 * one behind a single process-wide pointer. Encoding hashes the key to 20 bytes and wraps them as
 * Base58Check or Bech32; decoding tries Bech32 first, then Base58Check. Payments enter through
 * payment_script, which adds witness checks before handing over to address_to_script.
 */
#include <algorithm>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/settings.h"

namespace zut {

const NetworkParams ZUT_MAINNET{"mainnet", 60, 122, 188, "zut", "zut", 60, settings::GENESIS_HASH, 50'000};
const NetworkParams ZUT_TESTNET{"testnet", 60, 122, 188, "tzut", "tzut", 1, settings::GENESIS_HASH, 50'000};
const NetworkParams ZUT_DEVNET{"devnet", 90, 30, 239, "zutdev", "zutdev", 1, settings::DEVNET_GENESIS_HASH, 50'000};

namespace {
// Holds the address, not a copy: a network given to use_network must outlive its use here. Reads
// take no lock.
const NetworkParams* active = &ZUT_MAINNET;
}  // namespace

const NetworkParams& active_network() { return *active; }
void use_network(const NetworkParams& network) { active = &network; }
bool is_devnet(const NetworkParams& network) { return network.name == ZUT_DEVNET.name; }

std::optional<std::string> pq_locked_refusal(const NetworkParams& network, int64_t tip) {
  if (tip >= network.pq_height) return std::nullopt;
  // A negative tip counts as 0, so the remainder never exceeds pq_height: tip 49,990 leaves 10
  // blocks, tip -1 leaves 50,000.
  return "Post-quantum addresses unlock at block " + thousands_text(network.pq_height) + " (" +
         thousands_text(network.pq_height - std::max<int64_t>(tip, 0)) + " blocks remaining)";
}

namespace {
// Prefix bytes followed by data and suffix bytes.
Bytes script_of(std::initializer_list<uint8_t> head, ByteView data, std::initializer_list<uint8_t> tail = {}) {
  Bytes s;
  s.reserve(head.size() + data.size() + tail.size());
  s.insert(s.end(), head);
  s.insert(s.end(), data.begin(), data.end());
  s.insert(s.end(), tail);
  return s;
}
}  // namespace

std::string pubkey_to_p2pkh_address(ByteView pubkey, const NetworkParams& network) {
  return base58check_encode(network.p2pkh_prefix, hash160(pubkey));
}

std::string pubkey_to_p2wpkh_address(ByteView pubkey, const NetworkParams& network) {
  return bech32_encode(network.segwit_hrp.value_or("zut"), 0, hash160(pubkey));
}

std::string pubkey_to_pq_address(ByteView pq_pubkey, const NetworkParams& network) {
  const std::string hrp = network.pq_hrp.value_or(network.segwit_hrp.value_or("zut"));
  return bech32_encode(hrp, 2, hash160(pq_pubkey));
}

Bytes address_to_script(std::string_view address, const NetworkParams& network) {
  // An absent segwit_hrp equals no decoded hrp, so such a network goes straight to Base58Check.
  // Version 0 becomes opcode 0x00 and version 2 becomes 0x52, so a p2pq address with its 20-byte
  // hash gives 52 14 and the hash, the form script_kind looks for.
  if (auto dec = bech32_decode(address); dec && dec->hrp == network.segwit_hrp)
    return script_of({static_cast<uint8_t>(dec->witver == 0 ? 0x00 : 0x50 + dec->witver),
                      static_cast<uint8_t>(dec->program.size())},
                     dec->program);
  try {
    auto [version, data] = base58check_decode(address);
    // A wrong length or a foreign version byte falls through to the same throw as undecodable
    // text.
    if (data.size() == 20) {
      if (version == network.p2pkh_prefix) return script_of({0x76, 0xa9, 0x14}, data, {0x88, 0xac});
      if (version == network.p2sh_prefix) return script_of({0xa9, 0x14}, data, {0x87});
    }
  } catch (const InvalidValue&) {
    // Not Base58Check either: one error for every unknown form.
  }
  throw InvalidValue("Unknown address format: " + std::string(address));
}

Bytes payment_script(std::string_view address, const NetworkParams& network) {
  // Text that is not Bech32, or has another hrp, skips these limits and is judged by
  // address_to_script alone.
  if (auto dec = bech32_decode(address); dec && dec->hrp == network.segwit_hrp) {
    const bool spendable = address.size() <= BECH32_MAX_LENGTH && dec->witver <= 16 &&
                           (dec->witver != 0 || dec->program.size() == 20 || dec->program.size() == 32);
    if (!spendable) throw InvalidValue("Unknown address format: " + std::string(address));
  }
  return address_to_script(address, network);
}

std::optional<std::string> script_to_address(ByteView script, const NetworkParams& network) {
  // Three opcode bytes, the hash at offsets 3 to 22, then two closing opcodes make 25.
  if (script.size() == 25 && script[0] == 0x76 && script[1] == 0xa9 && script[2] == 0x14 && script[23] == 0x88 &&
      script[24] == 0xac)
    return base58check_encode(network.p2pkh_prefix, script.subspan(3, 20));
  if (script.size() == 22 && script[0] == 0x00 && script[1] == 0x14)
    return bech32_encode(network.segwit_hrp.value_or("zut"), 0, script.subspan(2));
  return std::nullopt;
}

AddressKind script_kind(ByteView script) {
  // Only the first two bytes are looked at, and the size test keeps an empty or one-byte script
  // from being read past its end.
  if (script.size() >= 2 && script[1] == 0x14) {
    if (script[0] == 0x00) return AddressKind::p2wpkh;
    if (script[0] == 0x52) return AddressKind::p2pq;
  }
  return AddressKind::p2pkh;
}

}  // namespace zut
