// Keys and addresses: BIP39 phrases, BIP32 derivation, addresses of public keys, and ML-DSA-44
// signatures. No wallet file, no password.
#include <array>
#include <span>
#include <string>

#include "cli/command.h"
#include "core/crypto.h"
#include "core/network.h"

namespace zut::cli {

namespace {

// 128 bits of entropy plus BIP39's 4 checksum bits make 132, which is 12 words of 11 bits.
json cmd_mnemonic_new(const Args&, Context&) { return {{"mnemonic", generate_mnemonic(128)}}; }

// The argument limits stay at their default of 0 and no wallet or server is named, so the context
// opens nothing for this command.
constexpr Command MNEMONIC_NEW = {
    .name = "mnemonic-new",
    .args = "",
    .summary = "Prints a new 12-word recovery phrase.",
    .example = "mnemonic-new",
    .run = cmd_mnemonic_new,
};

// The phrase exactly as given: these are BIP39 primitives, unlike wallet-restore, which takes a
// phrase as a person types it.
json cmd_mnemonic_check(const Args& a, Context&) { return {{"valid", validate_mnemonic(a.at(0))}}; }

// The example has to begin with the command's name and a space, or the static_assert on the table
// fails.
constexpr Command MNEMONIC_CHECK = {
    .name = "mnemonic-check",
    .args = "PHRASE",
    .summary = "Whether PHRASE is a valid BIP39 phrase, taken exactly as given (lower case, single spaces).",
    .example = "mnemonic-check " ZUT_CLI_EXAMPLE_PHRASE,
    .min_args = 1,
    .max_args = 1,
    .run = cmd_mnemonic_check,
};

json cmd_mnemonic_seed(const Args& a, Context&) {
  // Leaving the option out is the same as giving an empty passphrase, as BIP39 defines it. Another
  // passphrase gives another seed, not an error.
  auto it = a.options.find("--passphrase");
  return {{"seed", to_hex(mnemonic_to_seed(a.at(0), it == a.options.end() ? "" : it->second))}};
}

constexpr Command MNEMONIC_SEED = {
    .name = "mnemonic-seed",
    .args = "PHRASE [--passphrase P]",
    .summary = "The 64-byte BIP39 seed of PHRASE, taken exactly as given.",
    .example = "mnemonic-seed " ZUT_CLI_EXAMPLE_PHRASE " --passphrase TREZOR",
    .min_args = 1,
    .max_args = 1,
    .options = "--passphrase",
    .run = cmd_mnemonic_seed,
};

json cmd_derive(const Args& a, Context&) {
  // The seed makes the master key, and each path element goes one level down: m/44'/60'/0'/0/0
  // ends at depth 5. The reply includes the private key and chain code, from which every key below
  // this node can be derived.
  HDKey node = HDKey::from_seed(from_hex(a.at(0))).derive(a.at(1));
  return {{"privkey", to_hex(node.privkey)},         {"chaincode", to_hex(node.chaincode)},
          {"pubkey", to_hex(node.pubkey)},           {"depth", node.depth},
          {"fingerprint", to_hex(node.fingerprint)}, {"index", node.index}};
}

constexpr Command DERIVE = {
    .name = "derive",
    .args = "SEED_HEX PATH",
    .summary = "The key at a BIP32 derivation path of a seed.",
    .example = "derive 000102030405060708090a0b0c0d0e0f \"m/44'/60'/0'/0/0\"",
    .min_args = 2,
    .max_args = 2,
    .run = cmd_derive,
};

// The expected key length depends on the kind, so it is checked in each branch before hashing:
// 1312 bytes for ML-DSA-44, and 33 (compressed) or 65 (uncompressed) for the other two.
json cmd_address(const Args& a, Context&) {
  const auto kind = parse_kind(a.at(0));
  Bytes pub = from_hex(a.at(1));
  std::string addr;
  if (kind == AddressKind::p2pq) {
    if (pub.size() != 1312) throw InvalidValue("Invalid ML-DSA-44 public key length: " + std::to_string(pub.size()));
    addr = pubkey_to_pq_address(pub);
  } else {
    if (pub.size() != 33 && pub.size() != 65)
      throw InvalidValue("Invalid public key length: " + std::to_string(pub.size()));
    // Whatever is neither p2pq nor p2pkh is treated as p2wpkh, so this relies on the kind having
    // been checked before the body runs.
    addr = kind == AddressKind::p2pkh ? pubkey_to_p2pkh_address(pub) : pubkey_to_p2wpkh_address(pub);
  }
  // The script is decoded from the address just made, so the three values in the reply describe
  // the same output.
  Bytes script = address_to_script(addr);
  return {{"address", addr}, {"script", to_hex(script)}, {"scripthash", script_to_scripthash(script)}};
}

// kind_at marks the first argument as an address kind, which puts its check ahead of cmd_address.
constexpr Command ADDRESS = {
    .name = "address",
    .args = "p2pkh|p2wpkh|p2pq PUBKEY_HEX",
    .summary = "The address, output script and scripthash of a public key.",
    .example = "address p2wpkh 0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
    .min_args = 2,
    .max_args = 2,
    .kind_at = 0,
    .run = cmd_address,
};

json cmd_decode_address(const Args& a, Context&) {
  Bytes script = address_to_script(a.at(0));
  // The kind is worked out from the script, not from the look of the address text.
  return {{"script", to_hex(script)}, {"kind", kind_name(script_kind(script))}};
}

constexpr Command DECODE_ADDRESS = {
    .name = "decode-address",
    .args = "ADDRESS",
    .summary = "The output script of an address and its kind.",
    .example = "decode-address RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh",
    .min_args = 1,
    .max_args = 1,
    .run = cmd_decode_address,
};

json cmd_pq_keygen(const Args&, Context&) {
  // The pair is only printed; this command stores it nowhere, so the caller must keep the private
  // key.
  auto [priv, pub] = generate_pq_keypair();
  return {{"privkey", to_hex(priv)}, {"pubkey", to_hex(pub)}};
}

constexpr Command PQ_KEYGEN = {
    .name = "pq-keygen",
    .args = "",
    .summary = "A new ML-DSA-44 key pair.",
    .example = "pq-keygen",
    .run = cmd_pq_keygen,
};

json cmd_pq_sign(const Args& a, Context&) {
  // The command line gives the key first, but sign_pq takes the message first, hence the swapped
  // indexes.
  return {{"signature", to_hex(sign_pq(from_hex(a.at(1)), from_hex(a.at(0))))}};
}

constexpr Command PQ_SIGN = {
    .name = "pq-sign",
    .args = "PRIVKEY_HEX MSG_HEX",
    .summary = "An ML-DSA-44 signature of a message.",
    .example = "pq-sign \"$PRIVKEY\" 48656c6c6f",
    .min_args = 2,
    .max_args = 2,
    .run = cmd_pq_sign,
};

json cmd_pq_verify(const Args& a, Context&) {
  // verify_pq takes message, signature, key, while the command line gives key, message, signature.
  // A signature that does not match is reported as valid: false in a normal reply, so callers must
  // read the field and not rely on the exit status.
  return {{"valid", verify_pq(from_hex(a.at(1)), from_hex(a.at(2)), from_hex(a.at(0)))}};
}

constexpr Command PQ_VERIFY = {
    .name = "pq-verify",
    .args = "PUBKEY_HEX MSG_HEX SIG_HEX",
    .summary = "Whether an ML-DSA-44 signature of a message is valid.",
    .example = "pq-verify \"$PUBKEY\" 48656c6c6f \"$SIG\"",
    .min_args = 3,
    .max_args = 3,
    .run = cmd_pq_verify,
};

// In the help's order.
constexpr std::array COMMANDS = {MNEMONIC_NEW,   MNEMONIC_CHECK, MNEMONIC_SEED, DERIVE,   ADDRESS,
                                 DECODE_ADDRESS, PQ_KEYGEN,      PQ_SIGN,       PQ_VERIFY};
// Checked at compile time, but only for entries in the array; a new command must be added there to
// be checked and offered at all.
static_assert(well_formed(COMMANDS));

}  // namespace

// The span points at an array with static storage, so it stays valid for the whole run.
std::span<const Command> key_commands() { return COMMANDS; }

}  // namespace zut::cli
