// Shared types of the wallet core: byte strings, hex, and the error kinds callers tell apart.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zut {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Base of every failure; what() is the text the user sees.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InvalidValue : Error {
  using Error::Error;
};
struct ConnectionError : Error {
  using Error::Error;
};
struct TimeoutError : Error {
  using Error::Error;
};
struct MissingLibrary : Error {
  using Error::Error;
};
struct InternalError : Error {
  using Error::Error;
};

// Lower-case hex of the bytes.
std::string to_hex(ByteView data);
// Bytes of hex text (either case); InvalidValue on odd length or a non-hex character.
Bytes from_hex(std::string_view hex);
// True when text is exactly `len` hex digits.
bool is_hex(std::string_view text, size_t len);

inline Bytes concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace zut
