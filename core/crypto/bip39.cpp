#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace zut {

namespace detail {
extern const std::string_view BIP39_ENGLISH_TEXT;
}

namespace {

const std::array<std::string_view, 2048>& wordlist() {
  // Built once, on first use. The entries are views into BIP39_ENGLISH_TEXT, not copies.
  static const auto words = [] {
    std::array<std::string_view, 2048> w{};
    std::string_view text = detail::BIP39_ENGLISH_TEXT;
    for (auto& word : w) {
      size_t nl = text.find('\n');
      word = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return w;
  }();
  return words;
}

// Index of a word in the (sorted) English list, or -1.
int word_index(std::string_view word) {
  const auto& w = wordlist();
  auto it = std::lower_bound(w.begin(), w.end(), word);
  return it != w.end() && *it == word ? static_cast<int>(it - w.begin()) : -1;
}

// The length of the white space character that starts at `i`, or 0. Beyond ASCII: the spaces
// NFKD turns into U+0020 (no-break, en to hair, narrow no-break, medium mathematical, ideographic)
// and the Unicode line breaks, all of which a pasted phrase may bring along.
size_t space_at(std::string_view s, size_t i) {
  static constexpr std::string_view ASCII = " \t\n\v\f\r";
  if (ASCII.find(s[i]) != std::string_view::npos) return 1;
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("\xc2\x85") || rest.starts_with("\xc2\xa0")) return 2;
  if (rest.size() >= 3 && rest.starts_with("\xe2\x80")) {
    const auto c = static_cast<unsigned char>(rest[2]);
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
  }
  if (rest.starts_with("\xe2\x81\x9f") || rest.starts_with("\xe3\x80\x80")) return 3;
  return 0;
}

// An unknown word as a reason quotes it: a pasted key or a whole paragraph is cut short (on a
// character boundary), and control characters do not reach the terminal.
std::string quoted_word(std::string_view word) {
  constexpr size_t MAX_SHOWN = 32;
  size_t n = std::min(word.size(), MAX_SHOWN);
  if (n < word.size())
    while (n > 0 && (static_cast<unsigned char>(word[n]) & 0xc0) == 0x80) --n;
  std::string out = "\"";
  for (char c : word.substr(0, n)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (n < word.size()) out += "…";
  return out + "\"";
}

}  // namespace

std::string mnemonic_from_entropy(ByteView entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4) throw InvalidValue("Invalid entropy length");
  Bytes bits_src(entropy.begin(), entropy.end());
  Bytes hash = sha256(entropy);
  bits_src.push_back(hash[0]);  // checksum: the first ENT/32 (at most 8) bits of the hash
  // 16 bytes are 128 bits plus 4 of checksum, and 132 / 11 = 12 words.
  const size_t words = entropy.size() * 3 / 4;
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    uint32_t idx = 0;
    // Bits count from the top of byte 0, so word 1 takes bits 11 to 21, from bytes 1 and 2.
    for (size_t b = i * 11; b < i * 11 + 11; ++b) idx = idx << 1 | ((bits_src[b / 8] >> (7 - b % 8)) & 1);
    if (i) out.push_back(' ');
    out += wordlist()[idx];
  }
  return out;
}

std::string generate_mnemonic(int strength) {
  if (strength < 128 || strength > 256 || strength % 32)
    throw InvalidValue("Invalid mnemonic strength: " + std::to_string(strength));
  Bytes entropy(static_cast<size_t>(strength / 8));
  random_bytes(entropy);
  return mnemonic_from_entropy(entropy);
}

std::string normalize_mnemonic(std::string_view phrase) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < phrase.size();) {
    if (const size_t space = space_at(phrase, i)) {
      gap = true;
      i += space;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    const char c = phrase[i++];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::optional<std::string> mnemonic_problem(std::string_view mnemonic) {
  if (mnemonic.empty()) return "the phrase is empty";
  // An unknown word first, then the count, then the checksum: a misspelt word is the likelier
  // slip and names the place to look, a wrong count is next easiest to fix, and a checksum says
  // only that something is wrong.
  std::vector<int> idx;
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t sp = mnemonic.find(' ', start);
    const std::string_view word = mnemonic.substr(start, sp == std::string_view::npos ? sp : sp - start);
    const int i = word_index(word);
    ++count;
    if (i < 0) return "word " + std::to_string(count) + " " + quoted_word(word) + " is not in the BIP39 word list";
    if (idx.size() < 24) idx.push_back(i);  // more words than that are refused by count below
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (count < 12 || count > 24 || count % 3)
    return std::to_string(count) + (count == 1 ? " word" : " words") + "; a phrase has 12, 15, 18, 21 or 24 words";
  const size_t total_bits = idx.size() * 11, cs_bits = total_bits / 33;
  Bytes bits((total_bits + 7) / 8, 0);
  for (size_t w = 0; w < idx.size(); ++w)
    for (size_t b = 0; b < 11; ++b)
      if ((idx[w] >> (10 - b)) & 1) bits[(w * 11 + b) / 8] |= static_cast<uint8_t>(0x80 >> ((w * 11 + b) % 8));
  const size_t ent_bytes = cs_bits * 4;
  Bytes hash = sha256(ByteView(bits.data(), ent_bytes));
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - cs_bits));
  if ((bits[ent_bytes] & mask) != (hash[0] & mask))
    return "the checksum does not match (a word is wrong or out of order)";
  return std::nullopt;
}

bool validate_mnemonic(std::string_view mnemonic) { return !mnemonic_problem(mnemonic); }

Bytes mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  Bytes seed(64);
  if (PKCS5_PBKDF2_HMAC(mnemonic.data(), static_cast<int>(mnemonic.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                        EVP_sha512(), static_cast<int>(seed.size()), seed.data()) != 1)
    throw InternalError("PBKDF2 failed");
  return seed;
}

}  // namespace zut
