// Payment links: "zut:ADDRESS?amount=COINS&label=...&message=..." in BIP21's form. Read and
// written here, so the window, the CLI and the hand-off between processes share one set of rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"

namespace zut {

inline constexpr std::string_view URI_SCHEME = "zut";
// A link longer than this is refused unread: a QR code at level M holds about 2,300 bytes, and
// no real request needs more.
inline constexpr size_t MAX_URI_LENGTH = 4096;

struct PaymentUri {
  std::string address;                 // as payment_script reads it; Bech32 forms in lower case
  std::optional<int64_t> amount;       // base units, 1 .. MAX_MONEY
  std::optional<std::string> label;    // UTF-8, decoded
  std::optional<std::string> message;  // UTF-8, decoded
};

// Whether `text` starts with the scheme, in any letter case: it is meant as a link, and a
// failure to read it should say why rather than call it an unknown address.
bool is_payment_uri(std::string_view text);

// Reads a link for `network`. InvalidValue with the reason: too long, another scheme, an address
// the builder would not pay (of another network: that network is named), a parameter given
// twice, an amount that is not a plain decimal of coins with at most 8 decimals or is 0 or above
// the supply, percent-encoding that is broken or not UTF-8, or a "req-" parameter (BIP21: a
// requirement this wallet does not know). Other unknown parameters are ignored.
PaymentUri parse_payment_uri(std::string_view text, const NetworkParams& network = active_network());

// The link of `uri`: label and message percent-encoded (RFC 3986 unreserved characters stay),
// the amount with its trailing zeros dropped. `for_qr` writes the scheme and a Bech32 address in
// upper case, so that a QR encoder can put them in its compact alphanumeric mode; BIP21 and
// BIP173 read both case-insensitively. The address is written as given. InvalidValue when the
// link would be longer than MAX_URI_LENGTH, so that whatever is written reads back.
std::string make_payment_uri(const PaymentUri& uri, bool for_qr = false);

// The hand-off of a link from a second start of the program to the running window: the second
// process sends the link on one line; the window answers one line, HANDOFF_OK or
// "error: REASON".
inline constexpr std::string_view HANDOFF_OK = "ok";

struct HandoffRequest {
  enum class Kind { incomplete, link, refused } kind = Kind::incomplete;
  std::string text;  // the link (without its line feed), or the answer that refuses it
};

// What the window makes of the bytes a client has sent so far: a link only from a whole first
// line of at most MAX_URI_LENGTH bytes of UTF-8 that starts with the scheme, never a part of a
// longer one.
[[nodiscard]] HandoffRequest read_handoff_request(std::string_view received);

// What the second process makes of the window's answer (the bytes up to its line feed): nothing
// when the window took the link; InvalidValue with the reason otherwise.
void check_handoff_answer(std::string_view received);

}  // namespace zut
