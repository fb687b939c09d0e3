// The recovery phrases of the tests' wallets, each written once: BIP39's English test vectors,
// so that every key they give is public knowledge.
#pragma once

#include <string>

namespace zut::test {

// Entropy all zero: the wallet most tests open.
inline const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// 24 words, entropy all zero.
inline const std::string PHRASE_24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
// Entropy 7f repeated: a second wallet, the other party of a payment between two.
inline const std::string SECOND_PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow";

}  // namespace zut::test
