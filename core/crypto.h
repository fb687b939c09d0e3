// Keys, hashes, address encodings and HD derivation of the ZUT coin.
// Byte arguments are spans; results are owned vectors. Every function is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/common.h"
#include "core/records.h"

namespace zut {

// ---- Network parameters -------------------------------------------------------------------

struct NetworkParams {
  std::string name;
  uint8_t p2pkh_prefix;
  uint8_t p2sh_prefix;
  uint8_t wif_prefix;
  std::optional<std::string> segwit_hrp;
  std::optional<std::string> pq_hrp;
  uint32_t bip44_coin;
  std::string genesis;
  // From this chain height on, SegWit and post-quantum addresses can be created.
  int64_t pq_height;
};

extern const NetworkParams ZUT_MAINNET;
extern const NetworkParams ZUT_TESTNET;
// The local network (zut-devnet): its own genesis, address prefixes and hrp, so that nothing of
// it can pass for the main network's.
extern const NetworkParams ZUT_DEVNET;
// The network this process runs on: the main network unless use_network chose another.
const NetworkParams& active_network();
// Chooses the process's network; called at start, before any other thread exists.
void use_network(const NetworkParams& network);
// Whether `network` is the local network (by name: a copy of ZUT_DEVNET is too).
bool is_devnet(const NetworkParams& network = active_network());
// "Post-quantum addresses unlock at block 50,000 (N blocks remaining)" while `tip` is below the
// network's pq_height; absent from that height on.
[[nodiscard]] std::optional<std::string> pq_locked_refusal(const NetworkParams& network, int64_t tip);

inline constexpr const char* BASE58_CHARS = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr const char* BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
inline constexpr std::array<uint32_t, 5> BECH32_GENERATOR = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                             0x2a1462b3};
inline constexpr uint32_t BECH32_CONST = 1;
inline constexpr uint32_t BECH32M_CONST = 0x2bc830a3;
// Longest Bech32/Bech32m address text BIP173 allows.
inline constexpr size_t BECH32_MAX_LENGTH = 90;
inline constexpr uint32_t HARDENED = 0x80000000u;

// ---- Hashes -------------------------------------------------------------------------------

Bytes sha256(ByteView data);
// SHA-256 of SHA-256.
Bytes dsha256(ByteView data);
// RIPEMD-160 of SHA-256: 20 bytes.
Bytes hash160(ByteView data);
// The coin's proof-of-work hash: scrypt(data, data, N=1024, r=1, p=1), 32 bytes.
Bytes scrypt_hash(ByteView data);
// HMAC-SHA512(key, data): 64 bytes.
Bytes hmac_sha512(ByteView key, ByteView data);
// Fills `out` from the system's secure random source; InternalError if it fails.
void random_bytes(std::span<uint8_t> out);

// ---- Base58 -------------------------------------------------------------------------------

std::string base58_encode(ByteView data);
// Plain Base58 decoding; InvalidValue on a character outside the alphabet.
Bytes base58_decode(std::string_view text);
std::string base58check_encode(uint8_t prefix, ByteView data);
// Returns (version byte, data). InvalidValue on a bad character, or with the text
// "Invalid Base58Check checksum" when shorter than 5 bytes or the checksum differs.
std::pair<uint8_t, Bytes> base58check_decode(std::string_view text);

// ---- Bech32 / Bech32m ---------------------------------------------------------------------

struct Bech32Decoded {
  std::string hrp;
  int witver;
  Bytes program;
};

// Bech32 for witness version 0, Bech32m otherwise. The hrp is used exactly as passed.
std::string bech32_encode(std::string_view hrp, int witver, ByteView witprog);
// Never throws: nullopt for every rejection (see the decode rules in bech32.cpp).
[[nodiscard]] std::optional<Bech32Decoded> bech32_decode(std::string_view text);

uint32_t _bech32_polymod(std::span<const uint8_t> values);
std::vector<uint8_t> _bech32_hrp_expand(std::string_view hrp);
// spec_const is BECH32_CONST or BECH32M_CONST; returns six 5-bit values.
std::vector<uint8_t> _bech32_create_checksum(std::string_view hrp, std::span<const uint8_t> data, uint32_t spec_const);
std::optional<std::vector<uint8_t>> _convertbits(std::span<const uint8_t> data, int frombits, int tobits,
                                                 bool pad = true);

// ---- Keys and addresses -------------------------------------------------------------------

// A uniformly random secret in 1 .. n-1.
Bytes generate_private_key();
// SEC1 public key (33 bytes compressed, 65 otherwise); InvalidValue for a secret outside 1..n-1.
Bytes privkey_to_pubkey(ByteView privkey, bool compressed = true);
std::string pubkey_to_p2pkh_address(ByteView pubkey, const NetworkParams& network = active_network());
std::string pubkey_to_p2wpkh_address(ByteView pubkey, const NetworkParams& network = active_network());
// The p2pq address of an ML-DSA-44 public key (hrp: pq_hrp, else segwit_hrp, else "zut").
std::string pubkey_to_pq_address(ByteView pq_pubkey, const NetworkParams& network = active_network());
std::string privkey_to_wif(ByteView privkey, bool compressed = true, const NetworkParams& network = active_network());
// Returns (key bytes, compressed). The version byte is not checked.
std::pair<Bytes, bool> wif_to_privkey(std::string_view text);
// The output script paying `address`; InvalidValue "Unknown address format: {address}".
Bytes address_to_script(std::string_view address, const NetworkParams& network = active_network());
// As address_to_script, for an address a payment goes to: witness addresses must also meet
// BIP173/BIP350 (version 0 to 16, version 0 only with a 20- or 32-byte program, at most 90
// characters), since coins sent to any other witness output can never be spent or can be spent
// by anyone. Same single error text.
Bytes payment_script(std::string_view address, const NetworkParams& network = active_network());
// The p2pkh or p2wpkh address of a script; nullopt for any other script.
[[nodiscard]] std::optional<std::string> script_to_address(ByteView script,
                                                           const NetworkParams& network = active_network());
// p2wpkh (00 14 ...), p2pq (52 14 ...), otherwise p2pkh.
AddressKind script_kind(ByteView script);

// ---- BIP32 --------------------------------------------------------------------------------

// An immutable extended private key node.
class HDKey {
 public:
  Bytes privkey;    // 32 bytes, big-endian
  Bytes chaincode;  // 32 bytes
  uint32_t depth = 0;
  Bytes fingerprint;  // parent's fingerprint, 4 bytes
  uint32_t index = 0;
  Bytes pubkey;  // 33 bytes compressed

  HDKey(Bytes privkey, Bytes chaincode, uint32_t depth, Bytes fingerprint, uint32_t index);

  static HDKey from_seed(ByteView seed);
  // index >= 2^31 derives a hardened child. InvalidValue if the child key is not a valid secret.
  HDKey child(uint32_t index) const;
  // Path "m/44'/60'/0'/0/0"; the first component is skipped. InvalidValue for a component
  // that is not a decimal number or is outside 0 .. 2^32-1.
  HDKey derive(std::string_view path) const;
};

// ---- BIP39 --------------------------------------------------------------------------------

// A new English phrase: 128 bits gives 12 words. InvalidValue for a strength BIP39 does not allow.
std::string generate_mnemonic(int strength = 128);
// PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase: 64 bytes. The phrase is used
// exactly as given.
Bytes mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase = "");
// True for a phrase of 12/15/18/21/24 English-list words with a correct checksum, taken exactly
// as given: lower case, one space between words, none around them.
[[nodiscard]] bool validate_mnemonic(std::string_view mnemonic);
// Why the phrase, taken as validate_mnemonic takes it, is not valid; nothing when it is. One
// reason, the first of: empty, an unknown word (with its position), a word count BIP39 does not
// allow, a checksum that does not match.
[[nodiscard]] std::optional<std::string> mnemonic_problem(std::string_view mnemonic);
// A phrase as a person types or pastes it, made into the form BIP39 seeds are derived from: its
// words in lower case, one space between them. Any white space separates words, the Unicode
// spaces that BIP39's NFKD makes into a plain space included. Nothing else is changed.
std::string normalize_mnemonic(std::string_view phrase);
// The phrase of given entropy (16 to 32 bytes, a multiple of 4).
std::string mnemonic_from_entropy(ByteView entropy);

// ---- Signatures ---------------------------------------------------------------------------

inline constexpr size_t MLDSA44_PUBKEY_SIZE = 1312;
inline constexpr size_t MLDSA44_PRIVKEY_SIZE = 2560;
inline constexpr size_t MLDSA44_SIG_SIZE = 2420;
inline constexpr const char* _OQS_ALG = "ML-DSA-44";

// ECDSA over a finished 32-byte digest (no hashing), RFC 6979 nonce, low-S: DER followed by 0x01.
// InvalidValue for a secret outside 1..n-1 or a digest that is not 32 bytes.
Bytes sign_transaction(ByteView tx_hash, ByteView privkey);
// True when sig (DER plus hash-type byte) is a valid low-S signature of tx_hash. Never throws.
[[nodiscard]] bool verify_signature(ByteView sig, ByteView tx_hash, ByteView pubkey);

// The loaded ML-DSA-44 library (liboqs or the project's module), or MissingLibrary.
struct OqsLibrary;
const OqsLibrary& _oqs();
// Test seam: replaces the loader's candidate list (file names or paths) and forgets a loaded
// library; nullopt restores the built-in list.
void _set_oqs_candidates(std::optional<std::vector<std::string>> candidates);

// A new ML-DSA-44 key pair: (private key of 2560 bytes, public key of 1312 bytes).
// MissingLibrary without the library.
std::pair<Bytes, Bytes> generate_pq_keypair();
// ML-DSA-44 signature (2420 bytes) of message. InvalidValue "Invalid PQ private key size: {n}"
// before anything is loaded; MissingLibrary without the library.
Bytes sign_pq(ByteView message, ByteView privkey);
// True for a valid signature; false on any failure, a missing library included.
[[nodiscard]] bool verify_pq(ByteView message, ByteView sig, ByteView pubkey);
// True when the ML-DSA-44 library loads and offers the scheme.
bool is_pq_available();

}  // namespace zut

// ---- Wallet encryption envelope -----------------------------------------------------------

#include <map>

namespace zut {

struct ScryptParams {
  uint64_t N;
  uint64_t r;
  uint64_t p;
};

// Key-derivation versions of the envelope; the version travels beside it (the file header).
inline const std::map<int, ScryptParams> SCRYPT_PARAMS = {{1, {16384, 8, 1}}, {2, {65536, 8, 1}}};
inline constexpr int CURRENT_WALLET_VERSION = 2;
inline constexpr size_t ENVELOPE_OVERHEAD = 64;  // salt 32, GCM nonce 16, tag 16

// salt ‖ nonce ‖ tag ‖ ciphertext: AES-256-GCM under scrypt(password as UTF-8, fresh salt),
// with a fresh 16-byte nonce. InvalidValue for a version without scrypt parameters.
Bytes encrypt_data(ByteView data, std::string_view password, int version = CURRENT_WALLET_VERSION);
// The plaintext of an envelope; versions other than 1 and 2 use the parameters of 2.
// InvalidValue (no detail) whenever the tag does not verify or the input is under 64 bytes.
Bytes decrypt_data(ByteView encrypted, std::string_view password, int version = CURRENT_WALLET_VERSION);

// The two halves of the envelope, for vector tests. scrypt with a memory cap that fits the
// parameters; InternalError if OpenSSL refuses them.
Bytes _envelope_scrypt(std::string_view password, ByteView salt, const ScryptParams& params, size_t dklen = 32);
// AES-256-GCM with a nonce of any length (GHASH-derived counter block): (ciphertext, 16-byte tag).
std::pair<Bytes, Bytes> _aes256gcm_encrypt(ByteView key, ByteView nonce, ByteView plain);
// The plaintext of an envelope under a key already derived from its salt; InvalidValue as
// decrypt_data.
Bytes _envelope_open(ByteView key, ByteView encrypted);
// The plaintext, or InvalidValue when the tag does not verify.
Bytes _aes256gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag);

}  // namespace zut
