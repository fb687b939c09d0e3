// Shared types of the wallet core: byte strings, hex, and the error kinds callers tell apart.
#pragma once

#include <cstdint>
#include <optional>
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
[[nodiscard]] bool is_hex(std::string_view text, size_t len);
// A txid in the one spelling the wallet keys transactions and outpoints by: its letters in lower
// case, so that an id is the same key whatever case a server or a user writes it in.
[[nodiscard]] std::string normalize_txid(std::string_view txid);

// The code points of UTF-8 text, or nullopt when it is not valid UTF-8 (overlong forms and
// surrogates included).
[[nodiscard]] std::optional<std::vector<char32_t>> decode_utf8(std::string_view s);

// Characters that text from outside (a label, a link, a server) must not bring along: control
// characters and line breaks, which could make it read as lines of the program's own, and the
// direction overrides and isolates, which could make the text around it read backwards.
bool is_unsafe_character(char32_t cp);

// `text` as the program may show it anywhere: every unsafe character and every byte that is not
// part of valid UTF-8 written out as an escape (\u000a, \u202e, \xff), the rest as it is.
[[nodiscard]] std::string printable(std::string_view text);

// A claim about the running thread ("runs on the loop thread") that state with no lock of its
// own relies on. A false claim is a programming error that would corrupt that state quietly: it
// stops the program with `what`, in every build.
[[noreturn]] void thread_claim_failed(const char* what);
inline void claim_thread(bool holds, const char* what) {
  if (!holds) [[unlikely]]
    thread_claim_failed(what);
}

inline Bytes concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace zut
