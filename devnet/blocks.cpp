/*
 * Builds and checks the blocks of a local chain as raw bytes. For a base block, base_coinbase
 * makes the single transaction from the height, base_header hashes it into the merkle root, and
 * the nonce comes from table_nonce or, where that has none, from a search with find_nonce. A
 * header has to meet its target under two hash functions. Shipped nonces fit only the exact header
 * bytes, so changing the tag, the faucet key, the times, the version or the bits makes them stale.
 */
#include "devnet/blocks.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/transaction.h"

namespace zut::devnet {

namespace detail {
// devnet/base_nonces.bin as hex, two digits a height (base_nonces.cpp.in).
extern const std::string_view BASE_NONCES_HEX;
}  // namespace detail

namespace {

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void set_nonce(Bytes& header, uint32_t nonce) {
  for (int i = 0; i < 4; ++i) header[76 + i] = static_cast<uint8_t>(nonce >> (8 * i));
}

// Expects 0-9 or lower-case a-f; anything else gives a meaningless value, not an error.
int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

int64_t block_reward(int height) { return height == 1 ? FAUCET_SUPPLY : BLOCK_SUBSIDY; }

bool meets_target(ByteView hash, uint32_t bits) {
  if (hash.size() != 32) return false;
  const int exponent = static_cast<int>(bits >> 24);
  const uint32_t mantissa = bits & 0x007fffff;
  if (mantissa == 0 || (bits & 0x00800000)) return false;
  // The target as 32 big-endian bytes: the mantissa's three bytes end `exponent` bytes from
  // the right; a byte left of the first one overflows, one right of the last is shifted out.
  std::array<uint8_t, 32> target{};
  for (int i = 0; i < 3; ++i) {
    const auto b = static_cast<uint8_t>(mantissa >> (8 * (2 - i)));
    // With bits 0x207fffff the exponent is 32, so 7f, ff and ff land at positions 0, 1 and 2 and
    // the rest stays zero.
    const int pos = 32 - exponent + i;
    if (pos < 0 && b != 0) return false;
    if (pos >= 0 && pos < 32) target[pos] = b;
  }
  if (std::all_of(target.begin(), target.end(), [](uint8_t b) { return b == 0; })) return false;
  for (int i = 0; i < 32; ++i) {
    // The hash is little-endian and the target big-endian, so the hash is read from its end; the
    // first differing byte decides.
    const uint8_t h = hash[31 - i];
    if (h != target[i]) return h < target[i];
  }
  return true;
}

bool header_meets_target(ByteView header) {
  if (header.size() != 80) return false;
  // The top byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
  // sign bit.
  const uint32_t bits = header[72] | header[73] << 8 | header[74] << 16 | static_cast<uint32_t>(header[75]) << 24;
  return meets_target(dsha256(header), bits) && meets_target(scrypt_hash(header), bits);
}

Bytes block_header(ByteView prev_hash, ByteView merkle_root, uint32_t time, uint32_t nonce) {
  Bytes h;
  h.reserve(80);
  put_u32(h, BLOCK_VERSION);
  h.insert(h.end(), prev_hash.begin(), prev_hash.end());
  h.insert(h.end(), merkle_root.begin(), merkle_root.end());
  put_u32(h, time);
  put_u32(h, BITS);
  put_u32(h, nonce);
  return h;
}

uint32_t header_nonce(ByteView header) {
  return header[76] | header[77] << 8 | header[78] << 16 | static_cast<uint32_t>(header[79]) << 24;
}

uint32_t find_nonce(Bytes& header, uint32_t first) {
  // A 64-bit counter, because a 32-bit one would wrap after UINT32_MAX and the loop would never
  // end.
  for (uint64_t n = first; n <= UINT32_MAX; ++n) {
    set_nonce(header, static_cast<uint32_t>(n));
    if (meets_target(dsha256(header), BITS) && meets_target(scrypt_hash(header), BITS)) return static_cast<uint32_t>(n);
  }
  throw InternalError("No nonce meets the target");
}

Bytes height_push(int height) {
  if (height == 0) return {0x00};
  // Small heights are the single opcodes OP_1 to OP_16, so 16 gives 0x60.
  if (height >= 1 && height <= 16) return {static_cast<uint8_t>(0x50 + height)};
  // A script number: little-endian, with a zero byte when the top bit would read as a sign.
  Bytes num;
  for (auto v = static_cast<uint32_t>(height); v; v >>= 8) num.push_back(static_cast<uint8_t>(v));
  // Height 128 is the byte 80, becomes 80 00, and is pushed as 02 80 00; height 17 is just 01 11.
  if (num.back() & 0x80) num.push_back(0x00);
  num.insert(num.begin(), static_cast<uint8_t>(num.size()));
  return num;
}

Bytes coinbase_raw(int height, ByteView script, int64_t value) {
  static const std::string TAG = "zut-devnet";
  Bytes sig = height_push(height);
  // The tag also lengthens the script: a small height pushes one byte, and a coinbase script needs
  // at least two.
  sig.push_back(static_cast<uint8_t>(TAG.size()));
  sig.insert(sig.end(), TAG.begin(), TAG.end());
  Bytes tx;
  tx.reserve(64 + sig.size() + script.size());
  put_u32(tx, 1);
  tx.push_back(1);
  tx.insert(tx.end(), 32, 0x00);
  put_u32(tx, 0xffffffff);
  // One byte is enough for the length: a height from 0 up takes at most five bytes, and the tag
  // adds eleven.
  tx.push_back(static_cast<uint8_t>(sig.size()));
  tx.insert(tx.end(), sig.begin(), sig.end());
  put_u32(tx, 0xffffffff);
  tx.push_back(1);
  put_u64(tx, static_cast<uint64_t>(value));
  const Bytes len = varint(script.size());
  tx.insert(tx.end(), len.begin(), len.end());
  tx.insert(tx.end(), script.begin(), script.end());
  put_u32(tx, 0);
  return tx;
}

Bytes base_coinbase(int height) {
  if (height == 1) return coinbase_raw(1, faucet_script(), FAUCET_SUPPLY);
  static const Bytes UNSPENDABLE{0x6a};
  return coinbase_raw(height, UNSPENDABLE, 0);
}

Bytes base_header(int height, ByteView prev_hash, uint32_t nonce) {
  // One transaction: the merkle root is its txid.
  return block_header(prev_hash, dsha256(base_coinbase(height)), BASE_TIME + 60 * static_cast<uint32_t>(height), nonce);
}

const Bytes& faucet_key() {
  // Hashed from a fixed text, so the key and the block 1 coinbase built on it are the same in
  // every run.
  static const Bytes key = sha256(
      Bytes{'z', 'u', 't', '-', 'd', 'e', 'v', 'n', 'e', 't', ' ', 'f', 'a', 'u', 'c', 'e', 't'});
  return key;
}

const Bytes& faucet_script() {
  static const Bytes script = concat(Bytes{0x00, 0x14}, hash160(privkey_to_pubkey(faucet_key())));
  return script;
}

int nonce_table_heights() { return static_cast<int>(detail::BASE_NONCES_HEX.size() / 2); }

std::optional<uint32_t> table_nonce(int height) {
  if (height < 0 || height >= nonce_table_heights()) return std::nullopt;
  const auto& hex = detail::BASE_NONCES_HEX;
  // Height 3, for example, reads digits 6 and 7.
  const auto n = static_cast<uint8_t>(hex_digit(hex[2 * height]) << 4 | hex_digit(hex[2 * height + 1]));
  if (n == NONCE_ESCAPE) return std::nullopt;
  return n;
}

}  // namespace zut::devnet
