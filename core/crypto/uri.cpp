/*
 * Turns a payment link into checked fields and back, and reads the two one-line messages that pass
 * a link between processes. Parsing works on views into the caller's text: the scheme is cut off,
 * what precedes the first '?' goes through checked_address, and the query is then walked pair by
 * pair, with percent_decode copying out the texts. Writing runs the other way but tests only the
 * final length, so the caller answers for the address and the amount. The hand-off reader reports
 * refusals in its return value, while the other paths throw InvalidValue.
 */
#include "core/crypto/uri.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "core/amount.h"

namespace zut {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw InvalidValue("Payment link: " + why); }

// The cast to unsigned char is needed: std::tolower is undefined for a negative char, which bytes
// from 0x80 up are where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) { return decode_utf8(s).has_value(); }

// `name` serves only the error text. A '+' stays a plus sign. UTF-8 is checked once the whole text
// is decoded, because one character may span several escapes: "%C3%A9" gives two bytes that are
// valid only together.
std::string percent_decode(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The length test must come first: for "%4" at the end only 2 characters are left, and text[i
    // + 2] would lie past the view.
    if (text.size() - i < 3 || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0)
      refuse(std::string(name) + " has a broken percent-encoding");
    out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    i += 2;
  }
  if (!is_utf8(out)) refuse(std::string(name) + " is not UTF-8 text");
  return out;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      // Unsigned, so that the shift gives an index of 0 to 15: byte 0xC3 gives 12 and 3, written
      // "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

// The other networks an address might belong to, for a reason that names it.
const std::array<const NetworkParams*, 3> KNOWN_NETWORKS = {&ZUT_MAINNET, &ZUT_DEVNET, &ZUT_TESTNET};

// The other networks are tried only after `network` has refused the address, to give a better
// reason; a match there still ends in a refusal.
std::string checked_address(std::string_view address, const NetworkParams& network) {
  if (address.empty()) refuse("it names no address");
  try {
    payment_script(address, network);
  } catch (const InvalidValue& e) {
    for (const NetworkParams* other : KNOWN_NETWORKS) {
      if (other->name == network.name) continue;
      try {
        payment_script(address, *other);
      } catch (const InvalidValue&) {
        continue;
      }
      // Thrown outside the inner try, so the catch that moves on to the next network cannot
      // swallow it.
      refuse("the address " + std::string(address) + " is for " + other->name + ", not for " + network.name);
    }
    refuse(e.what());
  }
  std::string out(address);
  // Bech32 may come in upper case (a QR code's); the wallet shows and compares it in lower case.
  if (bech32_decode(address)) std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

}  // namespace

bool is_payment_uri(std::string_view text) {
  const std::string prefix = std::string(URI_SCHEME) + ":";
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

PaymentUri parse_payment_uri(std::string_view text, const NetworkParams& network) {
  if (text.size() > MAX_URI_LENGTH) refuse("longer than " + std::to_string(MAX_URI_LENGTH) + " characters");
  if (!is_payment_uri(text)) refuse("it does not begin with " + std::string(URI_SCHEME) + ":");
  text.remove_prefix(URI_SCHEME.size() + 1);
  const size_t question = text.find('?');
  PaymentUri uri;
  uri.address = checked_address(text.substr(0, question), network);
  if (question == std::string_view::npos) return uri;

  // Holds only the three known keys, so an unknown parameter may repeat.
  std::set<std::string, std::less<>> seen;
  std::string_view query = text.substr(question + 1);
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // Without '=' the whole pair is the key. Keys are compared exactly, neither decoded nor
    // lowered, so "Amount" counts as unknown and is ignored.
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!key.empty()) {
      if (key == "amount" || key == "label" || key == "message") {
        if (!seen.emplace(key).second) refuse(std::string(key) + " is given twice");
        if (key == "amount") {
          const auto units = parse_amount(value);
          if (!units) refuse("amount \"" + std::string(value) + "\" is not a number of coins with at most 8 decimals");
          if (*units <= 0) refuse("amount must be above 0");
          if (*units > MAX_MONEY) refuse("amount is above the supply of " + coins_text(MAX_MONEY, 0) + " ZUT");
          uri.amount = *units;
        } else {
          (key == "label" ? uri.label : uri.message) = percent_decode(value, key);
        }
      } else if (key.starts_with("req-")) {
        // BIP21: a requirement the payer must understand; paying without it could be wrong.
        refuse("it requires \"" + std::string(key) + "\", which this wallet does not know");
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return uri;
}

std::string make_payment_uri(const PaymentUri& uri, bool for_qr) {
  std::string out = std::string(URI_SCHEME) + ":";
  std::string address = uri.address;
  if (for_qr) {
    std::transform(out.begin(), out.end(), out.begin(), upper);
    if (bech32_decode(address)) std::transform(address.begin(), address.end(), address.begin(), upper);
  }
  out += address;
  char sep = '?';
  auto param = [&](std::string_view key, const std::string& value) {
    out += sep;
    out += key;
    out += '=';
    out += value;
    sep = '&';
  };
  if (uri.amount) {
    // Relies on coins_text writing a decimal point, where the stripping stops: "1.50000000"
    // becomes "1.5", and "2.00000000" becomes "2." and then "2".
    std::string coins = coins_text(*uri.amount);
    while (coins.back() == '0') coins.pop_back();
    if (coins.back() == '.') coins.pop_back();
    param("amount", coins);
  }
  if (uri.label) param("label", percent_encode(*uri.label));
  if (uri.message) param("message", percent_encode(*uri.message));
  // Encoding may triple a text's length: a link the reader refuses is not written at all.
  if (out.size() > MAX_URI_LENGTH)
    refuse("the label and message are too long: the link would be " + std::to_string(out.size()) +
           " characters, at most " + std::to_string(MAX_URI_LENGTH));
  return out;
}

HandoffRequest read_handoff_request(std::string_view received) {
  using Kind = HandoffRequest::Kind;
  const size_t nl = received.find('\n');
  // Without a line feed, 4096 bytes still wait for more and 4097 are refused, so a client that
  // never ends its line cannot make the window collect bytes forever. Bytes after the first line
  // feed are ignored.
  if (nl == std::string_view::npos ? received.size() > MAX_URI_LENGTH : nl > MAX_URI_LENGTH)
    return {Kind::refused, "error: the payment link is longer than " + std::to_string(MAX_URI_LENGTH) + " characters"};
  if (nl == std::string_view::npos) return {Kind::incomplete, {}};
  const std::string_view line = received.substr(0, nl);
  if (!is_payment_uri(line) || !is_utf8(line)) return {Kind::refused, "error: not a payment link"};
  return {Kind::link, std::string(line)};
}

void check_handoff_answer(std::string_view received) {
  // With no line feed, find gives npos and the whole text is the answer. An empty answer, as from
  // a connection closed early, falls through to the last throw.
  const std::string_view answer = received.substr(0, received.find('\n'));
  if (answer == HANDOFF_OK) return;
  if (answer.starts_with("error: "))
    throw InvalidValue("The running window refused the link: " + std::string(answer.substr(7)));
  throw InvalidValue("The running window did not answer");
}

}  // namespace zut
