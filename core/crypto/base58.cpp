/*
 * Converts between bytes and Base58 text by treating the input as one large number, and adds or
 * checks a four-byte double-SHA-256 checksum for the Base58Check forms. Both directions keep the
 * result least significant digit first and multiply-add each input symbol into it. Leading zero
 * bytes add nothing to the number, so they are counted apart and written as leading '1'
 * characters.
 */
#include <cstring>

#include "core/crypto.h"

namespace zut {

std::string base58_encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits of the number, least significant first, by repeated multiply-add.
  std::vector<uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    // For the bytes 01 00, the digit 1 becomes 256 % 58 = 24 with carry 4, giving 4 * 58 + 24 =
    // 256.
    int carry = data[i];
    for (uint8_t& d : digits) {
      carry += 256 * d;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(BASE58_CHARS[*it]);
  return out;
}

Bytes base58_decode(std::string_view text) {
  Bytes num;  // bytes of the number, least significant first; never a zero top byte
  for (char c : text) {
    // strchr also finds the terminating NUL, so a NUL in the text is ruled out before the lookup.
    const char* pos = c ? std::strchr(BASE58_CHARS, c) : nullptr;
    if (!pos) throw InvalidValue("Invalid Base58 character");
    int carry = static_cast<int>(pos - BASE58_CHARS);
    for (uint8_t& b : num) {
      carry += 58 * b;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    for (; carry; carry >>= 8) num.push_back(static_cast<uint8_t>(carry & 0xff));
  }
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  Bytes out(ones, 0);
  out.insert(out.end(), num.rbegin(), num.rend());
  return out;
}

std::string base58check_encode(uint8_t prefix, ByteView data) {
  Bytes payload{prefix};
  payload.insert(payload.end(), data.begin(), data.end());
  Bytes check = dsha256(payload);
  payload.insert(payload.end(), check.begin(), check.begin() + 4);
  return base58_encode(payload);
}

std::pair<uint8_t, Bytes> base58check_decode(std::string_view text) {
  Bytes raw = base58_decode(text);
  // One version byte and four checksum bytes are the minimum; the size must be known before 4 is
  // subtracted from it.
  if (raw.size() < 5) throw InvalidValue("Invalid Base58Check checksum");
  ByteView payload(raw.data(), raw.size() - 4);
  Bytes check = dsha256(payload);
  if (!std::equal(check.begin(), check.begin() + 4, raw.end() - 4)) throw InvalidValue("Invalid Base58Check checksum");
  return {payload[0], Bytes(payload.begin() + 1, payload.end())};
}

}  // namespace zut
