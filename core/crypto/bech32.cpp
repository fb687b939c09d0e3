/*
 * Encodes and decodes witness addresses: an hrp, the separator '1', then 5-bit values of which the
 * last six are the checksum. Encoding regroups the program into 5-bit values, puts the version in
 * front and computes the checksum over hrp and values. Decoding verifies the checksum before it
 * regroups the values into bytes. The version selects the checksum constant on both sides, so the
 * two choices must stay the same.
 */
#include <algorithm>
#include <cstring>

#include "core/crypto.h"

namespace zut {

uint32_t _bech32_polymod(std::span<const uint8_t> values) {
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // The state is six 5-bit values; `top` is the one shifted out, and each of its set bits mixes
    // in one generator word.
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= BECH32_GENERATOR[static_cast<size_t>(i)];
  }
  return chk;
}

// Puts the hrp under the checksum as 5-bit values: "zut" becomes 3 3 3 0 26 21 20.
std::vector<uint8_t> _bech32_hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

std::vector<uint8_t> _bech32_create_checksum(std::string_view hrp, std::span<const uint8_t> data, uint32_t spec_const) {
  std::vector<uint8_t> values = _bech32_hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // The zeros hold the place of the checksum. With the xor below, the polymod over the finished
  // values equals spec_const, which is what bech32_decode tests.
  values.insert(values.end(), 6, 0);
  uint32_t mod = _bech32_polymod(values) ^ spec_const;
  std::vector<uint8_t> out(6);
  for (int i = 0; i < 6; ++i) out[static_cast<size_t>(i)] = (mod >> (5 * (5 - i))) & 31;
  return out;
}

std::optional<std::vector<uint8_t>> _convertbits(std::span<const uint8_t> data, int frombits, int tobits, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << tobits) - 1;
  std::vector<uint8_t> out;
  out.reserve(data.size() * static_cast<size_t>(frombits) / static_cast<size_t>(tobits) + 1);
  for (uint8_t value : data) {
    if (value >> frombits) return std::nullopt;
    // At most tobits - 1 bits are left over from before, so this mask keeps all that matter and
    // stops acc from growing.
    acc = (acc << frombits | value) & ((1u << (frombits + tobits - 1)) - 1);
    bits += frombits;
    while (bits >= tobits) {
      bits -= tobits;
      out.push_back(static_cast<uint8_t>(acc >> bits & maxv));
    }
  }
  // From 8 to 5 bits, 0xff gives 31 and leaves 111, padded to 28. Without padding, the leftover
  // must be shorter than one input value and all zero, so a program has only one spelling.
  if (pad) {
    if (bits) out.push_back(static_cast<uint8_t>(acc << (tobits - bits) & maxv));
  } else if (bits >= frombits || (acc << (tobits - bits) & maxv)) {
    return std::nullopt;
  }
  return out;
}

std::string bech32_encode(std::string_view hrp, int witver, ByteView witprog) {
  // The version must be 0 to 31, because it indexes BECH32_CHARSET below.
  std::vector<uint8_t> data{static_cast<uint8_t>(witver)};
  // Bytes always fit in 8 bits and padding cannot fail, so the result is present.
  auto prog5 = _convertbits(witprog, 8, 5, true);
  data.insert(data.end(), prog5->begin(), prog5->end());
  auto checksum = _bech32_create_checksum(hrp, data, witver == 0 ? BECH32_CONST : BECH32M_CONST);
  std::string out(hrp);
  out.push_back('1');
  for (uint8_t v : data) out.push_back(BECH32_CHARSET[v]);
  for (uint8_t v : checksum) out.push_back(BECH32_CHARSET[v]);
  return out;
}

// Accepts any length and any hrp; the caller compares the hrp it expects.
std::optional<Bech32Decoded> bech32_decode(std::string_view text) {
  std::string lower(text), upper(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (text != lower && text != upper) return std::nullopt;

  // '1' is not in the data alphabet, so the last one is the separator even if the hrp contains
  // others.
  size_t pos = lower.rfind('1');
  if (pos == std::string::npos || pos < 1 || pos + 7 > lower.size()) return std::nullopt;

  std::string hrp = lower.substr(0, pos);
  std::vector<uint8_t> data;
  data.reserve(lower.size() - pos - 1);
  for (size_t i = pos + 1; i < lower.size(); ++i) {
    const char* p = lower[i] ? std::strchr(BECH32_CHARSET, lower[i]) : nullptr;
    if (!p) return std::nullopt;
    data.push_back(static_cast<uint8_t>(p - BECH32_CHARSET));
  }

  // Six values are checksum only: no version, no program.
  if (data.size() < 7) return std::nullopt;
  int witver = data[0];
  std::vector<uint8_t> values = _bech32_hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  if (_bech32_polymod(values) != (witver == 0 ? BECH32_CONST : BECH32M_CONST)) return std::nullopt;

  // Skips the version and the six checksum values: a 20-byte program has 39 values, of which 32
  // are program.
  auto program = _convertbits(std::span(data).subspan(1, data.size() - 7), 5, 8, false);
  if (!program || program->size() < 2 || program->size() > 40) return std::nullopt;
  return Bech32Decoded{std::move(hrp), witver, std::move(*program)};
}

}  // namespace zut
