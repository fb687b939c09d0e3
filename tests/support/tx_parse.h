// A small wire-format reader for tests: turns raw vector transactions into Transaction objects.
#pragma once

#include <algorithm>
#include <stdexcept>

#include "core/transaction.h"

namespace zut::test {

// Decodes a raw transaction from hex in one forward pass: parse_tx pulls each field in wire order
// from a Reader, whose position advances with every read except peek. Input that ends early or has
// bytes left over throws.
class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}
  uint64_t le(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{take(1)[0]} << (8 * i);
    return v;
  }
  uint64_t varint() {
    uint8_t f = take(1)[0];
    // Prefixes 0xfd, 0xfe and 0xff announce 2, 4 or 8 little-endian bytes: fd 03 02 gives 515.
    return f < 0xfd ? f : le(f == 0xfd ? 2 : f == 0xfe ? 4 : 8);
  }
  Bytes bytes(size_t n) { return take(n); }
  uint8_t peek() const { return b_.at(pos_); }
  bool done() const { return pos_ == b_.size(); }

 private:
  Bytes take(size_t n) {
    if (pos_ + n > b_.size()) throw std::runtime_error("short transaction");
    Bytes out(b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return out;
  }
  // Not a copy, so the buffer must outlive the reader.
  const Bytes& b_;
  size_t pos_ = 0;
};

inline Transaction parse_tx(const std::string& hex) {
  Bytes raw = from_hex(hex);
  Reader r(raw);
  Transaction tx(static_cast<uint32_t>(r.le(4)));
  // A zero where the input count would stand is the segwit marker; it and the flag byte are
  // skipped.
  bool witness = r.peek() == 0;
  if (witness) r.bytes(2);
  for (uint64_t n = r.varint(), i = 0; i < n; ++i) {
    Bytes id = r.bytes(32);
    std::reverse(id.begin(), id.end());
    uint32_t vout = static_cast<uint32_t>(r.le(4));
    // Read before the call below, since C++ leaves argument evaluation order open.
    Bytes script = r.bytes(r.varint());
    tx.add_input(TxInput(to_hex(id), vout, script, static_cast<uint32_t>(r.le(4))));
  }
  for (uint64_t n = r.varint(), i = 0; i < n; ++i) {
    int64_t value = static_cast<int64_t>(r.le(8));
    tx.add_output(TxOutput(value, r.bytes(r.varint())));
  }
  // Stacks carry no outer count, so tx.witnesses must already hold one per input.
  if (witness)
    for (auto& stack : tx.witnesses)
      for (uint64_t n = r.varint(), i = 0; i < n; ++i) stack.push_back(r.bytes(r.varint()));
  tx.locktime = static_cast<uint32_t>(r.le(4));
  if (!r.done()) throw std::runtime_error("trailing bytes");
  return tx;
}

}  // namespace zut::test
