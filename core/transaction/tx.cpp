/*
 * Turns transactions into wire bytes, derives ids and sizes from those bytes, and computes the
 * hashes that signatures commit to. The small put_ helpers append to one growing buffer, and the
 * serializers and both signature hash routines are built on them, so a change to a helper changes
 * ids and signatures alike. The signing methods compute a hash first, then store the signature and
 * key in the input's script or its witness stack. BIP143 hashes share three cached digests, which
 * adding an input or output discards. Inputs, outputs, version and locktime should therefore be
 * final before signing.
 */
#include <algorithm>

#include "core/transaction.h"

namespace zut {

namespace {

// Low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Every output's wire form, after their count.
void put_outputs(Bytes& out, const std::vector<TxOutput>& outputs) {
  append(out, varint(outputs.size()));
  for (const auto& o : outputs) append(out, o.serialize());
}

void put_bytes(Bytes& out, ByteView b) {
  append(out, varint(b.size()));
  append(out, b);
}

// The 32 id bytes in wire order (display order reversed).
void put_outpoint(Bytes& out, const TxInput& in) {
  // Checked before anything is appended, so a bad id leaves the buffer as it was. The message
  // quotes at most 80 characters of it.
  if (!is_hex(in.txid, 64)) throw InvalidValue("Invalid transaction id: " + in.txid.substr(0, 80));
  Bytes id = from_hex(in.txid);
  out.insert(out.end(), id.rbegin(), id.rend());
  put_u32(out, in.vout);
}

}  // namespace

// The shortest form that holds n, little-endian after the prefix byte: 252 is the single byte fc,
// 253 is fd fd 00, and 515 (0x0203) is fd 03 02.
Bytes varint(uint64_t n) {
  Bytes out;
  if (n < 0xfd) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out = {0xfd, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  } else if (n <= 0xffffffff) {
    out.push_back(0xfe);
    put_u32(out, static_cast<uint32_t>(n));
  } else {
    out.push_back(0xff);
    put_u64(out, n);
  }
  return out;
}

TxInput::TxInput(std::string txid_, uint32_t vout_, Bytes script_, uint32_t sequence_)
    : txid(std::move(txid_)), vout(vout_), script(std::move(script_)), sequence(sequence_) {}

Bytes TxInput::serialize() const { return serialize_for_signing(script); }

// The wire form of the input with `subscript` in place of its own script; serialize passes the
// script itself.
Bytes TxInput::serialize_for_signing(ByteView subscript) const {
  Bytes out;
  // 32 id bytes, 4 for vout, 4 for the sequence and 1 for a short script length. A longer length
  // prefix just makes the buffer grow.
  out.reserve(41 + subscript.size());
  put_outpoint(out, *this);
  put_bytes(out, subscript);
  put_u32(out, sequence);
  return out;
}

TxOutput::TxOutput(int64_t value_, Bytes script_) : value(value_), script(std::move(script_)) {}

TxOutput TxOutput::to_address(int64_t value, std::string_view address, const NetworkParams& network) {
  return TxOutput(value, payment_script(address, network));
}

Bytes TxOutput::serialize() const {
  Bytes out;
  out.reserve(9 + script.size());
  // The cast keeps the two's complement bits, so the value -1 that the legacy SINGLE hash uses is
  // written as eight ff bytes.
  put_u64(out, static_cast<uint64_t>(value));
  put_bytes(out, script);
  return out;
}

Transaction::Transaction(uint32_t version_, uint32_t locktime_) : version(version_), locktime(locktime_) {}

void Transaction::add_input(TxInput txin) {
  inputs.push_back(std::move(txin));
  // An empty stack per input keeps `witnesses` in step with `inputs`, index by index.
  witnesses.emplace_back();
  _digests.reset();
}

void Transaction::add_output(TxOutput txout) {
  outputs.push_back(std::move(txout));
  _digests.reset();
}

bool Transaction::_has_witness() const {
  return std::any_of(witnesses.begin(), witnesses.end(), [](const auto& s) { return !s.empty(); });
}

// Without an argument the witness form is chosen when some input has a non-empty stack; true or
// false overrides that.
Bytes Transaction::serialize(std::optional<bool> force_witness) const {
  const bool witness = force_witness.value_or(_has_witness());
  Bytes out;
  put_u32(out, version);
  if (witness) out.insert(out.end(), {0x00, 0x01});
  append(out, varint(inputs.size()));
  for (const auto& in : inputs) append(out, in.serialize());
  put_outputs(out, outputs);
  if (witness) {
    static const std::vector<Bytes> EMPTY;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // An input beyond the end of `witnesses` is written as an empty stack, a single 00. EMPTY is
      // static, so the reference binds to either vector without a copy.
      const auto& stack = i < witnesses.size() ? witnesses[i] : EMPTY;
      append(out, varint(stack.size()));
      for (const auto& item : stack) put_bytes(out, item);
    }
  }
  put_u32(out, locktime);
  return out;
}

namespace {
std::string reversed_hex(Bytes digest) {
  std::reverse(digest.begin(), digest.end());
  return to_hex(digest);
}
}  // namespace

// Hashes the form without witnesses, so adding a witness signature leaves the id unchanged.
std::string Transaction::txid() const { return reversed_hex(dsha256(serialize(false))); }

std::string Transaction::wtxid() const { return reversed_hex(dsha256(serialize())); }

std::string Transaction::hex() const { return to_hex(serialize()); }

// A quarter of the weight, rounded up. With 100 bytes stripped and 201 in full: (300 + 201 + 3) /
// 4 = 126, where the exact quotient is 125.25.
int64_t Transaction::vsize() const {
  const auto full = static_cast<int64_t>(serialize().size());
  const auto stripped = _has_witness() ? static_cast<int64_t>(serialize(false).size()) : full;
  return (stripped * 3 + full + 3) / 4;
}

// Counts each input and output as p2pkh whatever its real kind, so the result depends on the
// counts alone and is available before signing.
int64_t Transaction::estimate_size() const {
  return TX_OVERHEAD + P2PKH_INPUT_SIZE * static_cast<int64_t>(inputs.size()) +
         P2PKH_OUTPUT_SIZE * static_cast<int64_t>(outputs.size());
}

// ---- Signature hashes -----------------------------------------------------------------------

const Transaction::Bip143Digests& Transaction::bip143_digests() const {
  // Computed on first use and kept, so signing many inputs does not rehash the whole transaction
  // for each. Input scripts and witnesses are not covered, which is why storing a signature need
  // not reset the cache.
  if (!_digests) {
    Bytes prevouts, sequence, outs;
    for (const auto& in : inputs) {
      put_outpoint(prevouts, in);
      put_u32(sequence, in.sequence);
    }
    // Joined without a leading count, as BIP143 wants; put_outputs would add one.
    for (const auto& o : outputs) append(outs, o.serialize());
    _digests = Bip143Digests{dsha256(prevouts), dsha256(sequence), dsha256(outs)};
  }
  return *_digests;
}

Bytes Transaction::_hash_prevouts() const { return bip143_digests().prevouts; }
Bytes Transaction::_hash_sequence() const { return bip143_digests().sequence; }
Bytes Transaction::_hash_outputs() const { return bip143_digests().outputs; }

void Transaction::check_index(size_t input_idx) const {
  if (input_idx >= inputs.size()) throw InvalidValue("Input index out of range: " + std::to_string(input_idx));
}

Bytes Transaction::_sighash_bip143(size_t input_idx, ByteView script_code, int64_t amount, uint32_t hash_type) const {
  return dsha256(_bip143_preimage(input_idx, script_code, amount, hash_type));
}

Bytes Transaction::_bip143_preimage(size_t input_idx, ByteView script_code, int64_t amount, uint32_t hash_type) const {
  check_index(input_idx);
  const auto& d = bip143_digests();
  const TxInput& in = inputs[input_idx];
  // The low five bits select ALL, NONE or SINGLE, and the ANYONECANPAY bit is tested apart: 0x83
  // gives base 3, SINGLE, with `anyone` set.
  const uint32_t base = hash_type & 0x1f;
  const bool anyone = hash_type & SIGHASH_ANYONECANPAY;
  const Bytes zeros(32, 0);
  Bytes outs = zeros;
  // A base other than NONE and SINGLE is hashed like ALL. SINGLE without an output at the input's
  // index keeps the zeros, unlike the legacy hash.
  if (base != SIGHASH_NONE && base != SIGHASH_SINGLE)
    outs = d.outputs;
  else if (base == SIGHASH_SINGLE && input_idx < outputs.size())
    outs = dsha256(outputs[input_idx].serialize());
  const Bytes& prevouts = anyone ? zeros : d.prevouts;
  const Bytes& sequence = anyone || base == SIGHASH_NONE || base == SIGHASH_SINGLE ? zeros : d.sequence;
  Bytes pre;
  // The fixed fields add up to 156 bytes: 4 + 32 + 32 + 36 + 8 + 4 + 32 + 4 + 4. The extra 1 is
  // for a short script length.
  pre.reserve(156 + script_code.size() + 1);
  put_u32(pre, version);
  append(pre, prevouts);
  append(pre, sequence);
  put_outpoint(pre, in);
  put_bytes(pre, script_code);
  put_u64(pre, static_cast<uint64_t>(amount));
  put_u32(pre, in.sequence);
  append(pre, outs);
  put_u32(pre, locktime);
  put_u32(pre, hash_type);
  return pre;
}

Bytes Transaction::_sighash_legacy(size_t input_idx, ByteView subscript, uint32_t hash_type) const {
  check_index(input_idx);
  const uint32_t base = hash_type & 0x1f;
  const bool anyone = hash_type & SIGHASH_ANYONECANPAY;
  // The legacy rule for SINGLE with no matching output: the hash is the number 1, low byte first,
  // returned without hashing anything. Returning here also keeps outputs[input_idx] below within
  // range.
  if (base == SIGHASH_SINGLE && input_idx >= outputs.size()) {
    Bytes one(32, 0);
    one[0] = 1;
    return one;
  }
  Bytes pre;
  put_u32(pre, version);
  append(pre, varint(anyone ? 1 : inputs.size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // With ANYONECANPAY the count written above is 1, so exactly this input may follow it.
    if (anyone && i != input_idx) continue;
    put_outpoint(pre, inputs[i]);
    // The other inputs keep their outpoints but get an empty script, so their signatures can be
    // filled in any order.
    put_bytes(pre, i == input_idx ? subscript : ByteView{});
    // With NONE or SINGLE the other inputs' sequences are not signed, so that they can change.
    const bool blank = i != input_idx && (base == SIGHASH_NONE || base == SIGHASH_SINGLE);
    put_u32(pre, blank ? 0 : inputs[i].sequence);
  }
  if (base == SIGHASH_NONE) {
    append(pre, varint(0));
  } else if (base == SIGHASH_SINGLE) {
    // The outputs before this input's own one are blanked: value -1, empty script.
    append(pre, varint(input_idx + 1));
    // For input 2 the count is 3: two blanks of nine bytes each, then output 2. Later outputs stay
    // unsigned.
    for (size_t i = 0; i < input_idx; ++i) append(pre, TxOutput(-1, {}).serialize());
    append(pre, outputs[input_idx].serialize());
  } else {
    put_outputs(pre, outputs);
  }
  put_u32(pre, locktime);
  put_u32(pre, hash_type);
  return dsha256(pre);
}

// ---- Signing --------------------------------------------------------------------------------

void Transaction::set_witness(size_t input_idx, std::vector<Bytes> stack) {
  // Inputs pushed without add_input have no stack yet.
  if (witnesses.size() <= input_idx) witnesses.resize(input_idx + 1);
  witnesses[input_idx] = std::move(stack);
}

void Transaction::sign_input_p2pkh(size_t input_idx, ByteView privkey, ByteView pubkey, ByteView utxo_script) {
  // The hash call also checks the index, before the input is written to below.
  Bytes sig = sign_transaction(_sighash_legacy(input_idx, utxo_script), privkey);
  Bytes script;
  // A direct script push of 1 to 75 bytes is a length byte and the data, which is what put_bytes
  // writes at these sizes. An ECDSA signature and a 33- or 65-byte key both fit.
  put_bytes(script, sig);
  put_bytes(script, pubkey);
  inputs[input_idx].script = std::move(script);
}

void Transaction::sign_input_p2wpkh(size_t input_idx, ByteView privkey, ByteView pubkey, int64_t amount) {
  // Builds the 25-byte p2pkh script for the key's hash; its length prefix is added in the
  // preimage.
  Bytes code{0x76, 0xa9, 0x14};
  Bytes h = hash160(pubkey);
  code.insert(code.end(), h.begin(), h.end());
  code.insert(code.end(), {0x88, 0xac});
  Bytes sig = sign_transaction(_sighash_bip143(input_idx, code, amount), privkey);
  inputs[input_idx].script.clear();
  set_witness(input_idx, {std::move(sig), Bytes(pubkey.begin(), pubkey.end())});
}

void Transaction::sign_input_pq(size_t input_idx, ByteView pq_privkey, ByteView pq_pubkey, int64_t amount) {
  // Needed here because the input is read before the hash routine makes its own check.
  check_index(input_idx);
  const TxInput& in = inputs[input_idx];
  if (!in.utxo) throw InvalidValue("Input #" + std::to_string(input_idx) + " has no spent output record");
  Bytes h = hash160(pq_pubkey);
  const Bytes& spent = in.utxo->script;
  // Compares the key with the 20-byte program before signing, so a mismatched key fails early with
  // both hashes in the message. A spent script of another shape skips the comparison.
  if (spent.size() == 22 && spent[0] == 0x52 && spent[1] == 0x14 &&
      !std::equal(h.begin(), h.end(), spent.begin() + 2)) {
    throw InvalidValue("PQ pubkey не соответствует адресу входа #" + std::to_string(input_idx) + ": HASH160(pubkey)=" +
                       to_hex(h) + " но программа выхода=" + to_hex(ByteView(spent).subspan(2)) + ".");
  }
  Bytes sig = sign_pq(_sighash_bip143(input_idx, ByteView{}, amount), pq_privkey);
  // Changed only after signing has succeeded, so a throw above leaves the input and its witness
  // untouched.
  inputs[input_idx].script.clear();
  set_witness(input_idx, {std::move(sig), Bytes(pq_pubkey.begin(), pq_pubkey.end())});
}

}  // namespace zut
