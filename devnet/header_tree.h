// The merkle tree over the hashes of a chain's block headers, for the checkpoint proofs
// (cp_height) of the Electrum server: the root over heights 0 .. cp_height and the branch of one
// header's hash to it, as merkle_root and merkle_branch of chain.h would give them, without
// hashing the whole chain again for each request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "devnet/chain.h"

namespace zut::devnet {

class HeaderTree {
 public:
  // Brings the tree to the chain's blocks: keeps the nodes its blocks still give, drops those of
  // blocks a reorganisation replaced, adds the new ones. Cheap when the tip has not moved.
  void follow(const Chain& chain);

  // The branch of block `height` (from the leaves up) and the root of the tree over blocks
  // 0 .. last, internal byte order. After follow(chain); height <= last <= chain.tip().
  std::pair<std::vector<Bytes>, Bytes> proof(const Chain& chain, size_t height, size_t last) const;

 private:
  using Hash = std::array<uint8_t, 32>;
  std::vector<std::vector<Hash>> _up;  // _up[k]: the complete nodes of level k + 1
  size_t _count = 0;                   // the leaves followed
  Hash _tip{};                         // the last of them

  static Hash leaf(const Chain& chain, size_t i);
  // A complete node: a leaf, or one kept.
  Hash node(const Chain& chain, size_t level, size_t i) const;
  void add(size_t level, const Hash& h);
};

}  // namespace zut::devnet
