#include "devnet/header_tree.h"

#include <algorithm>

#include "core/crypto.h"

// A node of the tree over the first n blocks equals the node of the tree over all blocks
// whenever all its leaves lie below n; only the last node of each level differs. So the complete
// nodes above the leaves are kept for the whole chain, and the root and a branch for any
// checkpoint take a hash or two per level.

namespace zut::devnet {

namespace {

std::array<uint8_t, 32> to_hash(ByteView b) {
  std::array<uint8_t, 32> h;
  std::copy_n(b.begin(), 32, h.begin());
  return h;
}

std::array<uint8_t, 32> pair_hash(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  std::array<uint8_t, 64> both;
  std::copy(a.begin(), a.end(), both.begin());
  std::copy(b.begin(), b.end(), both.begin() + 32);
  return to_hash(dsha256(both));
}

}  // namespace

HeaderTree::Hash HeaderTree::leaf(const Chain& chain, size_t i) {
  return to_hash(dsha256(chain.header(static_cast<int>(i))));
}

HeaderTree::Hash HeaderTree::node(const Chain& chain, size_t level, size_t i) const {
  return level ? _up[level - 1][i] : leaf(chain, i);
}

void HeaderTree::add(size_t level, const Hash& h) {
  if (_up.size() <= level) _up.emplace_back();
  auto& row = _up[level];
  row.push_back(h);
  if (row.size() % 2 == 0) add(level + 1, pair_hash(row[row.size() - 2], row.back()));
}

void HeaderTree::follow(const Chain& chain) {
  const size_t count = static_cast<size_t>(chain.tip()) + 1;
  if (count == _count && leaf(chain, count - 1) == _tip) return;
  // Each header names the hash of the one before, so the last pair of leaves that still matches
  // ends the search for the blocks both chains share.
  size_t keep = std::min(count, _count) & ~size_t{1};
  while (keep > 0 && pair_hash(leaf(chain, keep - 2), leaf(chain, keep - 1)) != _up[0][keep / 2 - 1]) keep -= 2;
  for (size_t k = 0; k < _up.size(); ++k) _up[k].resize(keep >> (k + 1));
  for (size_t i = keep; i + 1 < count; i += 2) add(0, pair_hash(leaf(chain, i), leaf(chain, i + 1)));
  _count = count;
  _tip = leaf(chain, count - 1);
}

std::pair<std::vector<Bytes>, Bytes> HeaderTree::proof(const Chain& chain, size_t height, size_t last) const {
  // The size and the last node of each level of the tree over the first last + 1 leaves.
  std::vector<size_t> sizes = {last + 1};
  std::vector<Hash> edge = {leaf(chain, last)};
  while (sizes.back() > 1) {
    const size_t k = sizes.size() - 1, m = sizes[k];
    edge.push_back(m % 2 ? pair_hash(edge[k], edge[k]) : pair_hash(node(chain, k, m - 2), edge[k]));
    sizes.push_back((m + 1) / 2);
  }
  std::vector<Bytes> branch;
  size_t i = height;
  for (size_t k = 0; sizes[k] > 1; ++k, i /= 2) {
    const size_t sibling = i ^ 1;
    const Hash h = sibling >= sizes[k] - 1 ? edge[k] : node(chain, k, sibling);
    branch.emplace_back(h.begin(), h.end());
  }
  return {std::move(branch), Bytes(edge.back().begin(), edge.back().end())};
}

}  // namespace zut::devnet
