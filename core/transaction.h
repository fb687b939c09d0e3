// The transaction model: wire format, signature hashes and input signing. Knows no wallet.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/amount.h"
#include "core/common.h"
#include "core/crypto.h"
#include "core/records.h"

namespace zut {

inline constexpr uint32_t SIGHASH_ALL = 1;
inline constexpr uint32_t SIGHASH_NONE = 2;
inline constexpr uint32_t SIGHASH_SINGLE = 3;
inline constexpr uint32_t SIGHASH_ANYONECANPAY = 0x80;
inline constexpr int64_t P2PKH_INPUT_SIZE = 150;
inline constexpr int64_t P2PKH_OUTPUT_SIZE = 34;
inline constexpr int64_t TX_OVERHEAD = 12;

// Bitcoin's variable-length integer.
Bytes varint(uint64_t n);

struct TxInput {
  std::string txid;  // display order
  uint32_t vout;
  Bytes script;
  uint32_t sequence;
  // The wallet's record of the spent output (a copy); not serialized.
  std::optional<UTXO> utxo;

  TxInput(std::string txid, uint32_t vout, Bytes script = {}, uint32_t sequence = 0xffffffff);
  // Wire form; InvalidValue when txid is not 64 hex digits.
  Bytes serialize() const;
  // Wire form with `subscript` in place of the script (legacy signature hash).
  Bytes serialize_for_signing(ByteView subscript) const;
};

struct TxOutput {
  int64_t value;
  Bytes script;

  TxOutput(int64_t value, Bytes script);
  // Pays `address` (payment_script: only outputs that can be spent); InvalidValue
  // "Unknown address format: {address}".
  static TxOutput to_address(int64_t value, std::string_view address, const NetworkParams& network = active_network());
  Bytes serialize() const;
};

class Transaction {
 public:
  uint32_t version;
  uint32_t locktime;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::vector<std::vector<Bytes>> witnesses;  // one stack per input

  explicit Transaction(uint32_t version = 1, uint32_t locktime = 0);

  void add_input(TxInput txin);
  void add_output(TxOutput txout);
  bool _has_witness() const;
  // force_witness absent: witness form exactly when some stack has an item.
  Bytes serialize(std::optional<bool> force_witness = std::nullopt) const;
  std::string txid() const;
  // The hash of the wire form: the txid when no stack holds an item (BIP141).
  std::string wtxid() const;
  std::string hex() const;

  // BIP143 digests over all outpoints, sequences and outputs (cached until inputs or outputs
  // are added).
  Bytes _hash_prevouts() const;
  Bytes _hash_sequence() const;
  Bytes _hash_outputs() const;
  // Signature hashes for any 32-bit hash type, read as Bitcoin reads it: the low five bits
  // choose NONE (2), SINGLE (3) or otherwise ALL, bit 0x80 is ANYONECANPAY, and all 32 bits
  // are hashed. The legacy hash of SINGLE without an output at the input's index is the
  // number 1 (01 00 .. 00), as Bitcoin has it; BIP143 hashes zeros for those outputs instead.
  Bytes _bip143_preimage(size_t input_idx, ByteView script_code, int64_t amount,
                         uint32_t hash_type = SIGHASH_ALL) const;
  Bytes _sighash_bip143(size_t input_idx, ByteView script_code, int64_t amount, uint32_t hash_type = SIGHASH_ALL) const;
  Bytes _sighash_legacy(size_t input_idx, ByteView subscript, uint32_t hash_type = SIGHASH_ALL) const;

  void sign_input_p2pkh(size_t input_idx, ByteView privkey, ByteView pubkey, ByteView utxo_script);
  void sign_input_p2wpkh(size_t input_idx, ByteView privkey, ByteView pubkey, int64_t amount);
  // Checks the key against the spent output's program (needs the input's utxo) before signing.
  void sign_input_pq(size_t input_idx, ByteView pq_privkey, ByteView pq_pubkey, int64_t amount);

  int64_t estimate_size() const;
  // Weight ÷ 4, rounded up: the size a fee rate is paid on.
  int64_t vsize() const;

 private:
  struct Bip143Digests {
    Bytes prevouts, sequence, outputs;
  };
  mutable std::optional<Bip143Digests> _digests;
  const Bip143Digests& bip143_digests() const;
  void check_index(size_t input_idx) const;
  void set_witness(size_t input_idx, std::vector<Bytes> stack);
};

}  // namespace zut
