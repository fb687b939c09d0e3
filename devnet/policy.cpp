/*
 * Classifies scripts byte by byte and turns the results into relay refusals, dust amounts and
 * lock-time answers. In standard_failure, input scripts go through push_only and output scripts
 * through output_kind, and dust_threshold is consulted only once every output has a known kind.
 * is_final and sequence_lock stand apart and deal with lock times and sequence numbers. Nothing
 * here keeps state, so the calls may come in any order.
 */
#include "devnet/policy.h"

namespace zut::devnet {

namespace {

constexpr uint8_t OP_0 = 0x00, OP_PUSHDATA1 = 0x4c, OP_PUSHDATA2 = 0x4d, OP_PUSHDATA4 = 0x4e, OP_1 = 0x51, OP_16 = 0x60,
                  OP_RETURN = 0x6a, OP_CHECKSIG = 0xac, OP_CHECKMULTISIG = 0xae;
constexpr size_t MAX_SCRIPT_SIZE = 10'000;

// Every operation from `pos` on pushes data or a number (OP_16 or below), and no push runs past
// the end.
bool push_only(ByteView s, size_t pos = 0) {
  while (pos < s.size()) {
    const uint8_t op = s[pos++];
    if (op > OP_16) return false;
    size_t n = 0;
    if (op < OP_PUSHDATA1) {
      n = op;
    } else if (op <= OP_PUSHDATA4) {
      const size_t width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
      if (s.size() - pos < width) return false;
      // The length is little-endian: 4d 03 01 gives 3 + (1 << 8) = 259 bytes to skip.
      for (size_t i = 0; i < width; ++i) n |= size_t{s[pos + i]} << (8 * i);
      pos += width;
    }
    // Compares n with what is left instead of adding it to pos, so a huge length cannot wrap the
    // sum.
    if (s.size() - pos < n) return false;
    pos += n;
  }
  return true;
}

// A witness program: version 0 to 16, then one push of 2 to 40 bytes, nothing else.
bool witness_program(ByteView s, int& version, size_t& length) {
  if (s.size() < 4 || s.size() > 42) return false;
  if (s[0] != OP_0 && (s[0] < OP_1 || s[0] > OP_16)) return false;
  // The push must cover exactly the rest, which with the size check keeps length within 2 to 40.
  // For 52 14 and 20 bytes: size 22, 0x14 = 22 - 2, version 0x52 - 0x51 + 1 = 2.
  if (s[1] != s.size() - 2) return false;
  version = s[0] == OP_0 ? 0 : s[0] - OP_1 + 1;
  length = s[1];
  return true;
}

// Looks at the size and the prefix byte only; whether the key is a point on the curve is not
// checked.
bool is_key(ByteView k) {
  return (k.size() == 33 && (k[0] == 0x02 || k[0] == 0x03)) ||
         (k.size() == 65 && (k[0] == 0x04 || k[0] == 0x06 || k[0] == 0x07));
}

// Bare multisig of 1 to 3 keys, m of n: OP_m <key>... OP_n OP_CHECKMULTISIG.
bool standard_multisig(ByteView s) {
  if (s.size() < 3 || s.back() != OP_CHECKMULTISIG) return false;
  if (s[0] < OP_1 || s[0] > OP_16) return false;
  const int m = s[0] - OP_1 + 1;
  size_t pos = 1;
  int keys = 0;
  // Walks the keys up to the last two bytes, OP_n and OP_CHECKMULTISIG. A 2-of-3 with 33-byte keys
  // has 1 + 3 * 34 + 2 = 105 bytes, so pos must end at 103.
  while (pos < s.size() - 2) {
    const size_t n = s[pos];
    if ((n != 33 && n != 65) || pos + 1 + n > s.size() - 2 || !is_key(s.subspan(pos + 1, n))) return false;
    pos += 1 + n;
    ++keys;
  }
  const uint8_t last = s[s.size() - 2];
  // A three-byte script without keys skips the loop and fails here, as OP_n stands for at least 1.
  if (pos != s.size() - 2 || last < OP_1 || last > OP_16 || last - OP_1 + 1 != keys) return false;
  return keys >= 1 && keys <= 3 && m >= 1 && m <= keys;
}

// null_data is kept apart from standard so that standard_failure can count such outputs.
enum class OutputKind { standard, null_data, nonstandard };

// The kinds bitcoind's IsStandard accepts, with p2pq (52 14 H) one of the witness programs.
OutputKind output_kind(ByteView s) {
  const bool p2pkh = s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac;
  const bool p2sh = s.size() == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87;
  // The size test comes first and keeps the indexing and the subspan in range; s[0] is then the
  // key's push length, 33 or 65.
  const bool p2pk = (s.size() == 35 || s.size() == 67) && s[0] == s.size() - 2 && s.back() == OP_CHECKSIG &&
                    is_key(s.subspan(1, s.size() - 2));
  if (p2pkh || p2sh || p2pk || standard_multisig(s)) return OutputKind::standard;
  int version = 0;
  size_t length = 0;
  // Version 0 passes only with 20 or 32 bytes. Versions 1 to 16 pass at any length witness_program
  // takes, which is how p2pq gets through as version 2.
  if (witness_program(s, version, length))
    return version == 0 && length != 20 && length != 32 ? OutputKind::nonstandard : OutputKind::standard;
  if (!s.empty() && s[0] == OP_RETURN && push_only(s, 1))
    return s.size() <= MAX_OP_RETURN_RELAY ? OutputKind::null_data : OutputKind::nonstandard;
  return OutputKind::nonstandard;
}

}  // namespace

// A 25-byte p2pkh script gives an output of 8 + 1 + 25 = 34 bytes and a spend of 41 + 107 = 148,
// so 182 * 3000 / 1000 = 546 units. A script over MAX_SCRIPT_SIZE gets 0 as well.
int64_t dust_threshold(ByteView script) {
  if ((!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE) return 0;
  const auto output_size = static_cast<int64_t>(8 + varint(script.size()).size() + script.size());
  // What spending it adds: outpoint, script length and sequence, then the unlocking data.
  int64_t spend = 32 + 4 + 1 + 4;
  int version = 0;
  size_t length = 0;
  // Must be tested before witness_program, which matches these bytes too and would add 26 instead
  // of 3739 / 4 = 934. The threshold is (31 + 41 + 934) * 3 = 3018 units.
  if (script.size() == 22 && script[0] == 0x52 && script[1] == 0x14) {
    // [2420-byte signature, 1312-byte key]: item count, two three-byte lengths, the items.
    spend += (1 + 3 + MLDSA44_SIG_SIZE + 3 + MLDSA44_PUBKEY_SIZE) / 4;
  } else if (witness_program(script, version, length)) {
    spend += 107 / 4;
  } else {
    spend += 107;
  }
  return (output_size + spend) * DUST_RELAY_FEE / 1000;
}

std::optional<PolicyFailure> standard_failure(const Transaction& tx, int64_t weight) {
  if (tx.version != 1 && tx.version != 2) return PolicyFailure{"version", std::to_string(tx.version)};
  if (weight > MAX_STANDARD_TX_WEIGHT) return PolicyFailure{"tx-size", "weight " + std::to_string(weight)};
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const Bytes& s = tx.inputs[i].script;
    if (s.size() > MAX_STANDARD_SCRIPTSIG_SIZE)
      return PolicyFailure{"scriptsig-size", "input " + std::to_string(i) + ": " + std::to_string(s.size()) + " bytes"};
    if (!push_only(s)) return PolicyFailure{"scriptsig-not-pushonly", "input " + std::to_string(i)};
  }
  int data_outputs = 0;
  for (size_t n = 0; n < tx.outputs.size(); ++n) {
    const OutputKind kind = output_kind(tx.outputs[n].script);
    if (kind == OutputKind::nonstandard) return PolicyFailure{"scriptpubkey", "output " + std::to_string(n)};
    if (kind == OutputKind::null_data) ++data_outputs;
  }
  if (data_outputs > 1) return PolicyFailure{"multi-op-return", ""};
  // A second pass, so that a nonstandard script or a second OP_RETURN in any output is reported
  // ahead of dust. A value equal to the threshold passes.
  for (size_t n = 0; n < tx.outputs.size(); ++n) {
    const TxOutput& o = tx.outputs[n];
    if (o.value < dust_threshold(o.script))
      return PolicyFailure{"dust", "output " + std::to_string(n) + " below " +
                                       std::to_string(dust_threshold(o.script)) + " units"};
  }
  return std::nullopt;
}

bool is_final(const Transaction& tx, int height, int64_t mtp) {
  if (tx.locktime == 0) return true;
  const int64_t bound = tx.locktime < LOCKTIME_THRESHOLD ? height : mtp;
  // Strictly less: a locktime of 100 is met in block 101, not in block 100.
  if (static_cast<int64_t>(tx.locktime) < bound) return true;
  // An unmet locktime counts only if some input has a sequence other than SEQUENCE_FINAL.
  for (const auto& in : tx.inputs)
    if (in.sequence != SEQUENCE_FINAL) return false;
  return true;
}

// The - 1 makes the result the last height or time that is still too early. A coin at height 100
// with a value of 10 gives 109, so block 110 is the first that may spend it. With the type flag
// and a value of 2, the time is coin_mtp + 1024 - 1.
SequenceLock sequence_lock(uint32_t tx_version, uint32_t sequence, int coin_height, int64_t coin_mtp) {
  SequenceLock lock;
  // bitcoind reads the version as a signed number: only 2 and above (up to 2^31 - 1) opt in.
  if (static_cast<int32_t>(tx_version) < 2 || (sequence & SEQUENCE_DISABLE_FLAG)) return lock;
  const int64_t value = sequence & SEQUENCE_MASK;
  if (sequence & SEQUENCE_TYPE_FLAG)
    lock.time = coin_mtp + (value << SEQUENCE_GRANULARITY) - 1;
  else
    lock.height = coin_height + value - 1;
  return lock;
}

}  // namespace zut::devnet
