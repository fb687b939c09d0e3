// Reading transactions from the wire and checking their input signatures: what a node does with
// a transaction it is handed. Shared by the local network and the wallet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/transaction.h"

namespace zut {

// The transaction written in `raw`, in either wire form; the exact inverse of
// Transaction::serialize. A zero input count right after the version is read as the witness
// marker, so a transaction without inputs reads back only from the witness form.
// InvalidValue "Malformed transaction: {what}" for truncated bytes, trailing bytes, a wrong
// witness flag, a non-canonical count, or a count or length larger than the bytes left (nothing
// is allocated for it).
Transaction parse_transaction(ByteView raw);
// As parse_transaction, from hex text; InvalidValue for text that is not hex.
Transaction parse_transaction_hex(std::string_view hex);

// Checks input `input_idx` of `tx` against the output it spends (`spent_script`, `amount`):
//  - 76 a9 14 H 88 ac (p2pkh): input script is exactly a push of the signature and a push of a
//    key whose HASH160 is H, no witness; ECDSA over the legacy signature hash;
//  - 00 14 H (p2wpkh): empty input script, witness [signature, 33-byte key with HASH160 H];
//    ECDSA over the BIP143 hash with the key's p2pkh script code;
//  - 52 14 H (p2pq): empty input script, witness [2420-byte signature, 1312-byte ML-DSA-44 key
//    with HASH160 H]; ML-DSA-44 over the BIP143 hash with an empty script code.
// ECDSA signatures end in their hash type: ALL, NONE or SINGLE, each optionally with
// ANYONECANPAY (legacy or BIP143 digest as the output's kind says); ML-DSA-44 signatures sign
// ALL only and carry no hash type byte. Returns nullopt when the input is valid, otherwise a
// short reason. Never throws for bad input.
[[nodiscard]] std::optional<std::string> verify_input(const Transaction& tx, size_t input_idx, ByteView spent_script,
                                                      int64_t amount);

}  // namespace zut
