/*
 * Derives a tree of private keys in the manner of BIP32. A seed is hashed into the root node, and
 * derive walks a textual path, turning each component into an index and calling child for it. Each
 * step feeds the parent's chain code, key and index to HMAC-SHA512: the left half is added to the
 * parent key, the right half becomes the next chain code.
 */
#include <openssl/bn.h>

#include <algorithm>
#include <memory>

#include "core/crypto.h"

namespace zut {

namespace {

// (a + b) mod n on 32-byte big-endian numbers. Unlike BIP32, IL >= n is not rejected: the sum
// is reduced and a zero result fails later when its public key is made.
Bytes add_mod_n(ByteView a, ByteView b) {
  static const unsigned char N[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                      0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
  // The numbers hold private key material, so they are released with BN_clear_free, which wipes
  // them first.
  BnPtr x(BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr), BN_clear_free);
  BnPtr y(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_clear_free);
  BnPtr n(BN_bin2bn(N, 32, nullptr), BN_clear_free);
  BnPtr r(BN_new(), BN_clear_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!x || !y || !n || !r || !ctx || !BN_mod_add(r.get(), x.get(), y.get(), n.get(), ctx.get()))
    throw InternalError("Big number arithmetic failed");
  // Padding keeps leading zero bytes; a shorter key would be refused by privkey_to_pubkey.
  Bytes out(32);
  BN_bn2binpad(r.get(), out.data(), 32);
  return out;
}

uint32_t parse_component(std::string_view comp) {
  bool hardened = false;
  while (!comp.empty() && comp.back() == '\'') {
    comp.remove_suffix(1);
    hardened = true;
  }
  if (comp.empty()) throw InvalidValue("Invalid derivation path component: empty");
  uint64_t value = 0;
  for (char c : comp) {
    if (c < '0' || c > '9') throw InvalidValue("Invalid derivation path component: " + std::string(comp));
    // Capped so that a long run of digits cannot overflow.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 33);
  }
  if (hardened) value += HARDENED;
  // The cap of 2^33 lies above this limit, so an overlong number still fails here. With HARDENED
  // at 2^31, "44'" becomes 0x8000002c, while "2147483648'" reaches 2^32 and is refused.
  if (value > 0xffffffffu) throw InvalidValue("Derivation index out of range: " + std::string(comp));
  return static_cast<uint32_t>(value);
}

}  // namespace

// The public key is computed from the member, not from the moved-from parameter, so privkey must
// be declared before pubkey in the class. An invalid key throws here.
HDKey::HDKey(Bytes privkey_, Bytes chaincode_, uint32_t depth_, Bytes fingerprint_, uint32_t index_)
    : privkey(std::move(privkey_)),
      chaincode(std::move(chaincode_)),
      depth(depth_),
      fingerprint(std::move(fingerprint_)),
      index(index_),
      pubkey(privkey_to_pubkey(privkey)) {}

HDKey HDKey::from_seed(ByteView seed) {
  static const std::string_view KEY = "Bitcoin seed";
  Bytes i = hmac_sha512(ByteView(reinterpret_cast<const uint8_t*>(KEY.data()), KEY.size()), seed);
  return HDKey(Bytes(i.begin(), i.begin() + 32), Bytes(i.begin() + 32, i.end()), 0, Bytes(4, 0), 0);
}

// Both forms are 37 bytes: a zero byte and the 32-byte private key, or the 33-byte public key,
// followed by the index in big-endian order.
HDKey HDKey::child(uint32_t idx) const {
  Bytes data;
  data.reserve(37);
  if (idx >= HARDENED) {
    data.push_back(0);
    data.insert(data.end(), privkey.begin(), privkey.end());
  } else {
    data.insert(data.end(), pubkey.begin(), pubkey.end());
  }
  for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(idx >> shift));
  Bytes i = hmac_sha512(chaincode, data);
  Bytes key = add_mod_n(ByteView(i.data(), 32), privkey);
  Bytes fp = hash160(pubkey);
  fp.resize(4);
  return HDKey(std::move(key), Bytes(i.begin() + 32, i.end()), depth + 1, std::move(fp), idx);
}

// Text before the first slash is ignored, and a path without a slash returns a copy of this node.
// "m/44'/0" yields "44'" and then "0"; a trailing slash yields an empty component, which throws.
HDKey HDKey::derive(std::string_view path) const {
  HDKey node = *this;
  size_t start = path.find('/');
  while (start != std::string_view::npos) {
    size_t end = path.find('/', start + 1);
    node = node.child(parse_component(path.substr(start + 1, end == std::string_view::npos ? end : end - start - 1)));
    start = end;
  }
  return node;
}

}  // namespace zut
