// Transaction bytes, as the history and the local network read them: a parsed transaction
// serialises back to exactly the same bytes, and checking its inputs never throws.
#include <cstddef>
#include <cstdint>

#include "core/crypto.h"
#include "core/transaction/parse.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView raw(data, size);
  Transaction tx;
  try {
    tx = parse_transaction(raw);
  } catch (const InvalidValue&) {
    return 0;
  }
  const bool witness_form = size > 5 && data[4] == 0x00;
  FUZZ_CHECK(tx.serialize(witness_form) == Bytes(raw.begin(), raw.end()));
  FUZZ_CHECK(parse_transaction_hex(to_hex(raw)).serialize(witness_form) == Bytes(raw.begin(), raw.end()));
  tx.txid();
  tx.wtxid();

  // Each input against the output its own data claims to spend, so the signature and key
  // readers see the fuzzed bytes.
  for (size_t i = 0; i < tx.inputs.size() && i < 4; ++i) {
    const auto& stack = i < tx.witnesses.size() ? tx.witnesses[i] : std::vector<Bytes>{};
    Bytes key = stack.size() == 2 ? stack[1] : Bytes{};
    const Bytes& sig_script = tx.inputs[i].script;  // <push sig> <push key>
    if (key.empty() && !sig_script.empty()) {
      const size_t at = 1 + size_t{sig_script[0]};
      if (at < sig_script.size() && at + 1 + sig_script[at] <= sig_script.size())
        key.assign(sig_script.begin() + at + 1, sig_script.begin() + at + 1 + sig_script[at]);
    }
    const Bytes h = hash160(key);
    for (uint8_t kind : {0x00, 0x52, 0x76}) {
      Bytes script = kind == 0x76 ? Bytes{0x76, 0xa9, 0x14} : Bytes{kind, 0x14};
      script.insert(script.end(), h.begin(), h.end());
      if (kind == 0x76) script.insert(script.end(), {0x88, 0xac});
      (void)verify_input(tx, i, script, 1'000'000);
    }
  }
  return 0;
}
