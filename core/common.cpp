/*
 * Text helpers for hex, txids and UTF-8, and for showing foreign text on a terminal. One UTF-8
 * decoder serves two policies: decode_utf8 gives up on the whole text at the first invalid byte,
 * while printable escapes that byte and carries on.
 */
#include "core/common.h"

#include <cstdio>
#include <cstdlib>

namespace zut {

namespace {

// The code point of the UTF-8 sequence at `i`, which is moved past it; nullopt (and `i`
// unmoved) when no valid sequence starts there.
std::optional<char32_t> next_code_point(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). The high bits of the first byte give the sequence's
  // length, and the remaining bits start the code point.
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp;
  if (b < 0x80) {
    len = 1;
    cp = b;
  } else if ((b & 0xe0) == 0xc0) {
    len = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (len > s.size() - i) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3, and 3 << 6 | 0x29 gives 0xE9.
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  // SMALLEST refuses overlong forms: C0 80 decodes to 0, which is below the 0x80 that two bytes
  // must reach. Surrogates and values past the Unicode range go too, leaving each character a
  // single accepted encoding.
  if (cp < SMALLEST[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += len;
  return cp;
}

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

// Accepts both letter cases; empty text gives empty bytes. The first digit of a pair is the high
// half, so "1f" is 0x1f.
Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw InvalidValue("Invalid hex: odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw InvalidValue("Invalid hex: non-hex character");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// len counts hex digits, not bytes: 64 stands for 32 bytes.
bool is_hex(std::string_view text, size_t len) {
  if (text.size() != len) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

// Changes case only and checks nothing; read_utxo_list calls is_hex first.
std::string normalize_txid(std::string_view txid) {
  std::string out(txid);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto cp = next_code_point(s, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

// Control characters, the Unicode line and paragraph separators, and the bidirectional controls,
// which can make text display in an order other than the stored one.
bool is_unsafe_character(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[16];
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const auto cp = next_code_point(text, i);
    if (!cp) {
      // The decoder left i unmoved, so it is advanced by one byte here; without that the loop
      // would never end. A stray 0xff shows as \xff, and decoding resumes at the next byte.
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i++]));
      out += escape;
    } else if (is_unsafe_character(*cp)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(*cp));
      out += escape;
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

// Does not return: abort ends the process without unwinding the stack, so callers need no path for
// afterwards.
void thread_claim_failed(const char* what) {
  std::fprintf(stderr, "zut: %s\n", what);
  std::abort();
}

}  // namespace zut
