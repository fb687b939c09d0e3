#include "core/transaction/parse.h"

#include <algorithm>

namespace zut {

namespace {

[[noreturn]] void malformed(const std::string& what) { throw InvalidValue("Malformed transaction: " + what); }

// Reads the wire form front to back; every read checks the bytes left first.
class WireReader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader.
  explicit WireReader(ByteView b) : _b(b) {}

  // _pos never passes the end, so this subtraction cannot wrap. Checks compare a length with this
  // value instead of adding it to _pos, which could overflow for a huge length.
  size_t left() const { return _b.size() - _pos; }
  bool done() const { return _pos == _b.size(); }
  uint8_t peek() const {
    if (done()) malformed("truncated");
    return _b[_pos];
  }

  // Lowest byte first: 01 02 read with n = 2 gives 0x0201. n must not exceed 8, because a shift by
  // 64 bits or more is undefined.
  uint64_t le(size_t n) {
    need(n, "truncated");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{_b[_pos + i]} << (8 * i);
    _pos += n;
    return v;
  }

  // A varint in its shortest form only, so that reading and writing are exact inverses.
  uint64_t varint() {
    const uint8_t first = static_cast<uint8_t>(le(1));
    if (first < 0xfd) return first;
    const size_t n = first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
    const uint64_t v = le(n);
    // The least value that needs this width. fd fc 00 decodes to 252, which fits in one byte, so
    // it is refused; fd fd 00 gives 253 and passes.
    const uint64_t smallest = n == 2 ? 0xfd : n == 4 ? 0x10000 : 0x100000000ULL;
    if (v < smallest) malformed("non-canonical count");
    return v;
  }

  // A count of items each at least `min_size` bytes long: refused before anything is reserved
  // when the bytes left cannot hold that many.
  uint64_t count(size_t min_size, const char* what) {
    const uint64_t n = varint();
    // Divides because n * min_size could wrap. With 100 bytes left and 41-byte inputs, 100 / 41 =
    // 2, so a count of 3 is refused.
    if (n > left() / min_size) malformed(std::string(what) + " count larger than the data");
    return n;
  }

  Bytes bytes(uint64_t n, const char* what) {
    if (n > left()) malformed(std::string(what) + " longer than the data");
    Bytes out(_b.begin() + static_cast<std::ptrdiff_t>(_pos), _b.begin() + static_cast<std::ptrdiff_t>(_pos + n));
    _pos += n;
    return out;
  }

  Bytes var_bytes(const char* what) { return bytes(varint(), what); }

 private:
  void need(size_t n, const char* what) const {
    if (n > left()) malformed(what);
  }
  ByteView _b;
  size_t _pos = 0;
};

// Smallest wire forms: an input (outpoint 36, script length 1, sequence 4), an output (value 8,
// script length 1), a witness item (its length byte).
constexpr size_t MIN_INPUT = 41;
constexpr size_t MIN_OUTPUT = 9;
constexpr size_t MIN_ITEM = 1;

}  // namespace

Transaction parse_transaction(ByteView raw) {
  WireReader r(raw);
  Transaction tx(static_cast<uint32_t>(r.le(4)));
  bool witness = false;
  // peek leaves the byte unread, so in the plain form count() below still gets it as the start of
  // the input count.
  if (r.peek() == 0x00) {
    r.le(1);
    if (r.le(1) != 0x01) malformed("witness flag is not 01");
    witness = true;
  }
  const uint64_t n_in = r.count(MIN_INPUT, "input");
  tx.inputs.reserve(n_in);
  for (uint64_t i = 0; i < n_in; ++i) {
    Bytes id = r.bytes(32, "outpoint");
    std::reverse(id.begin(), id.end());
    const auto vout = static_cast<uint32_t>(r.le(4));
    Bytes script = r.var_bytes("input script");
    const auto sequence = static_cast<uint32_t>(r.le(4));
    // add_input also appends an empty witness stack. The witness loop below relies on that
    // pairing, since the wire carries no count of stacks.
    tx.add_input(TxInput(to_hex(id), vout, std::move(script), sequence));
  }
  const uint64_t n_out = r.count(MIN_OUTPUT, "output");
  tx.outputs.reserve(n_out);
  for (uint64_t i = 0; i < n_out; ++i) {
    // Read into a local first: the order in which constructor arguments are evaluated is
    // unspecified, and the value must be read before the script.
    const auto value = static_cast<int64_t>(r.le(8));
    tx.add_output(TxOutput(value, r.var_bytes("output script")));
  }
  if (witness) {
    for (auto& stack : tx.witnesses) {
      const uint64_t items = r.count(MIN_ITEM, "witness item");
      stack.reserve(items);
      for (uint64_t i = 0; i < items; ++i) stack.push_back(r.var_bytes("witness item"));
    }
  }
  tx.locktime = static_cast<uint32_t>(r.le(4));
  if (!r.done()) malformed(std::to_string(r.left()) + " trailing bytes");
  return tx;
}

Transaction parse_transaction_hex(std::string_view hex) {
  if (hex.size() % 2 != 0 || !is_hex(hex, hex.size())) malformed("not hex");
  return parse_transaction(from_hex(hex));
}

// ---- Verification -----------------------------------------------------------------------------

namespace {

bool is_p2pkh(ByteView s) {
  // The size test comes first so that the fixed indexes are in range. 3 + 20 + 2 = 25 bytes, which
  // puts the hash at 3 to 22.
  return s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac;
}
bool is_v0_20(ByteView s) { return s.size() == 22 && s[0] == 0x00 && s[1] == 0x14; }
bool is_pq(ByteView s) { return s.size() == 22 && s[0] == 0x52 && s[1] == 0x14; }

bool hash_matches(ByteView key, ByteView program) {
  const Bytes h = hash160(key);
  // With both ends given, std::equal compares lengths too, so a program of another size gives
  // false rather than a read past its end.
  return std::equal(h.begin(), h.end(), program.begin(), program.end());
}

// The two direct pushes of a legacy input script, or nothing when it is anything else.
std::optional<std::pair<ByteView, ByteView>> two_pushes(ByteView s) {
  auto push = [&](size_t& pos) -> std::optional<ByteView> {
    if (pos >= s.size()) return std::nullopt;
    const size_t n = s[pos];
    // For 1 to 75 the opcode is itself the length; 0 and larger opcodes are refused. A push may
    // end exactly at the end of the script: size 3, pos 0, n = 2 gives 0 + 1 + 2 = 3 and passes.
    if (n == 0 || n > 75 || pos + 1 + n > s.size()) return std::nullopt;
    ByteView out = s.subspan(pos + 1, n);
    pos += 1 + n;
    return out;
  };
  size_t pos = 0;
  auto sig = push(pos);
  auto key = push(pos);
  // A failed push leaves pos where it was, so the second call then fails as well. The pos test
  // refuses anything after the second push.
  if (!sig || !key || pos != s.size()) return std::nullopt;
  return std::make_pair(*sig, *key);
}

// The hash types a node relays for ECDSA: ALL, NONE or SINGLE, each with or without
// ANYONECANPAY.
bool known_hash_type(uint8_t t) {
  const uint8_t base = t & ~SIGHASH_ANYONECANPAY;
  return base >= SIGHASH_ALL && base <= SIGHASH_SINGLE;
}

}  // namespace

std::optional<std::string> verify_input(const Transaction& tx, size_t input_idx, ByteView spent, int64_t amount) {
  if (input_idx >= tx.inputs.size()) return "no such input";
  const TxInput& in = tx.inputs[input_idx];
  static const std::vector<Bytes> NO_STACK;
  const auto& stack = input_idx < tx.witnesses.size() ? tx.witnesses[input_idx] : NO_STACK;

  if (is_p2pkh(spent)) {
    if (!stack.empty()) return "witness on a legacy input";
    auto pushes = two_pushes(in.script);
    if (!pushes) return "input script is not a signature and a key";
    auto [sig, key] = *pushes;
    if (!hash_matches(key, spent.subspan(3, 20))) return "public key does not match the spent output";
    if (!known_hash_type(sig.back())) return "signature hash type not understood";
    if (!verify_signature(sig, tx._sighash_legacy(input_idx, spent, sig.back()), key))
      return "signature does not verify";
    return std::nullopt;
  }
  if (is_v0_20(spent)) {
    if (!in.script.empty()) return "input script on a witness input";
    if (stack.size() != 2 || stack[1].size() != 33) return "witness is not a signature and a compressed key";
    if (!hash_matches(stack[1], spent.subspan(2))) return "public key does not match the witness program";
    Bytes code{0x76, 0xa9, 0x14};
    code.insert(code.end(), spent.begin() + 2, spent.end());
    code.insert(code.end(), {0x88, 0xac});
    if (stack[0].empty() || !known_hash_type(stack[0].back())) return "signature hash type not understood";
    if (!verify_signature(stack[0], tx._sighash_bip143(input_idx, code, amount, stack[0].back()), stack[1]))
      return "signature does not verify";
    return std::nullopt;
  }
  if (is_pq(spent)) {
    if (!in.script.empty()) return "input script on a witness input";
    if (stack.size() != 2 || stack[0].size() != MLDSA44_SIG_SIZE || stack[1].size() != MLDSA44_PUBKEY_SIZE)
      return "witness is not an ML-DSA-44 signature and key";
    if (!hash_matches(stack[1], spent.subspan(2))) return "public key does not match the witness program";
    if (!verify_pq(tx._sighash_bip143(input_idx, ByteView{}, amount), stack[0], stack[1]))
      return "signature does not verify";
    return std::nullopt;
  }
  return "spent output is of no known kind";
}

}  // namespace zut
