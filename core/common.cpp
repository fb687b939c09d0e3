/*
 * Converts bytes to hex text and back, with one digit lookup shared by the throwing decoder and
 * the yes/no check.
 */
#include "core/common.h"

namespace zut {

namespace {
// Gives -1 for a non-digit, which callers must test before using the result as four bits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(ByteView data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw InvalidValue("Invalid hex: odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw InvalidValue("Invalid hex: non-hex character");
    // The first digit is the high half: "3c" gives 3 << 4 | 12 = 60.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// An odd `len` is fine here, unlike in from_hex.
bool is_hex(std::string_view text, size_t len) {
  if (text.size() != len) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

}  // namespace zut
