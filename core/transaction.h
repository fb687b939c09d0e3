// One payment while it is built: model, wire format, signature hashes and input signing.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/crypto.h"
#include "core/wallet.h"

namespace zut {

inline constexpr uint32_t SIGHASH_ALL = 1;
inline constexpr int64_t COIN = 100'000'000;
inline constexpr int64_t DUST_THRESHOLD = 1'000'000;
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
  static TxOutput to_address(int64_t value, std::string_view address, const NetworkParams& network = NETWORK);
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
  std::string wtxid() const;
  std::string hex() const;

  // BIP143 digests over all outpoints, sequences and outputs (cached until inputs or outputs
  // are added).
  Bytes _hash_prevouts() const;
  Bytes _hash_sequence() const;
  Bytes _hash_outputs() const;
  Bytes _bip143_preimage(size_t input_idx, ByteView script_code, int64_t amount) const;
  Bytes _sighash_bip143(size_t input_idx, ByteView script_code, int64_t amount) const;
  Bytes _sighash_legacy(size_t input_idx, ByteView subscript) const;

  void sign_input_p2pkh(size_t input_idx, ByteView privkey, ByteView pubkey, ByteView utxo_script);
  void sign_input_p2wpkh(size_t input_idx, ByteView privkey, ByteView pubkey, int64_t amount);
  // Checks the key against the spent output's program (needs the input's utxo) before signing.
  void sign_input_pq(size_t input_idx, ByteView pq_privkey, ByteView pq_pubkey, int64_t amount);

  int64_t estimate_size() const;

 private:
  struct Bip143Digests {
    Bytes prevouts, sequence, outputs;
  };
  mutable std::optional<Bip143Digests> _digests;
  const Bip143Digests& bip143_digests() const;
  void check_index(size_t input_idx) const;
  void set_witness(size_t input_idx, std::vector<Bytes> stack);
};

// ---- Building -------------------------------------------------------------------------------

class ZUTWallet;

// Keys of one address: (private key, public key).
using KeyPair = std::pair<Bytes, Bytes>;

// Turns a payment request into a fully signed transaction. Keeps no state between calls.
class TxBuilder {
 public:
  static constexpr int64_t FEE_RATE = 100'000;  // base units per 1,000 bytes
  static constexpr int64_t MIN_FEE = 1'000;
  static constexpr int64_t MAX_MONEY = 21'000'000 * COIN;
  // Assumed virtual size of one input of each kind, in bytes.
  static int64_t INPUT_VSIZE(const std::string& addr_type);

  NetworkParams network;

  explicit TxBuilder(const NetworkParams& network = ZUT_MAINNET);

  // max(1000, (12 + 150 inputs + 34 outputs) * rate / 1000).
  static int64_t estimate_fee(int64_t n_inputs, int64_t n_outputs, std::optional<int64_t> fee_rate = std::nullopt);
  // As estimate_fee, with each coin's input size by its script kind.
  static int64_t estimate_fee_typed(const std::vector<UTXO>& utxos, int64_t n_outputs,
                                    std::optional<int64_t> fee_rate = std::nullopt);

  // InvalidValue with the refusal texts ("No UTXOs provided", "Amount too small: ...",
  // "Insufficient funds: ...", "No private key for {address}", "Unknown address format: ...").
  Transaction build(const std::vector<UTXO>& utxos, const std::string& to_address, int64_t amount,
                    const std::string& change_address, const std::map<std::string, KeyPair>& privkeys,
                    std::optional<int64_t> fee_rate = std::nullopt) const;
  // Every coin to one output of their total less the fee, no change: the fee is the estimate
  // for exactly these inputs and one output. Refuses (InvalidValue) as check_sweep, and as
  // build for duplicate coins, unknown addresses and missing keys.
  Transaction build_sweep(const std::vector<UTXO>& utxos, const std::string& to_address,
                          const std::map<std::string, KeyPair>& privkeys,
                          std::optional<int64_t> fee_rate = std::nullopt) const;
  // The refusal text of a sweep of these coins, or absent when they cover the fee and dust.
  static std::optional<std::string> check_sweep(const std::vector<UTXO>& utxos,
                                                std::optional<int64_t> fee_rate = std::nullopt);
  // Selects coins (six passes at most), takes a same-kind change address and builds.
  // InvalidValue "Insufficient spendable balance: ..." when the coins do not cover the payment.
  Transaction build_from_wallet(ZUTWallet& wallet, const std::string& to_address, double amount_coins,
                                std::optional<int64_t> fee_rate = std::nullopt, int64_t current_height = 0,
                                const std::optional<std::string>& coin_type = std::nullopt) const;
};

// Amount text typed by a user: a plain decimal number of coins with at most 8 decimals ("1",
// "0.5", ".5", "2."). Absent for anything else: signs, blanks, exponents, hex, other digits.
std::optional<double> parse_coins_text(std::string_view text);

// Base units written as coins with `decimals` decimals (integer arithmetic, no unit).
std::string coins_text(int64_t amount, int decimals = 8);

}  // namespace zut
