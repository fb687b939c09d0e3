/*
 * Makes and checks BIP39 phrases and stretches them into seeds. Entropy followed by the first bits
 * of its SHA-256 is cut into 11-bit groups, each an index into the 2048-word list; validation
 * turns the words back into bits and compares the checksum. mnemonic_to_seed does not check the
 * phrase, so a caller that needs a valid one must call validate_mnemonic first.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <array>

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

bool validate_mnemonic(std::string_view mnemonic) {
  std::vector<int> idx;
  // Splits at every single space, so a leading, trailing or doubled space yields an empty word and
  // the phrase is refused.
  for (size_t start = 0;;) {
    size_t sp = mnemonic.find(' ', start);
    int i = word_index(mnemonic.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (i < 0 || idx.size() >= 24) return false;
    idx.push_back(i);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (idx.size() < 12 || idx.size() % 3) return false;
  // One bit in 33 is checksum: 12 words give 132 bits, 4 of them checksum.
  const size_t total_bits = idx.size() * 11, cs_bits = total_bits / 33;
  Bytes bits((total_bits + 7) / 8, 0);
  for (size_t w = 0; w < idx.size(); ++w)
    for (size_t b = 0; b < 11; ++b)
      if ((idx[w] >> (10 - b)) & 1) bits[(w * 11 + b) / 8] |= static_cast<uint8_t>(0x80 >> ((w * 11 + b) % 8));
  // Each checksum bit stands for 32 bits of entropy, so 4 bits mean 16 bytes.
  const size_t ent_bytes = cs_bits * 4;
  Bytes hash = sha256(ByteView(bits.data(), ent_bytes));
  // Keeps the top cs_bits of the byte: 0xf0 for 12 words, 0xff for 24.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - cs_bits));
  return (bits[ent_bytes] & mask) == (hash[0] & mask);
}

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
