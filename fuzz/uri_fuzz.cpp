// Payment links, as the Send dialog, the hand-off from a second process and uri-parse read them.
// A link that is accepted must be written back, in either form, to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/amount.h"
#include "core/crypto/uri.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const NetworkParams* net : {&ZUT_MAINNET, &ZUT_DEVNET}) {
    PaymentUri uri;
    try {
      uri = parse_payment_uri(text, *net);
    } catch (const InvalidValue&) {
      continue;
    }
    FUZZ_CHECK(text.size() <= MAX_URI_LENGTH && is_payment_uri(text));
    FUZZ_CHECK(!uri.amount || (*uri.amount > 0 && *uri.amount <= MAX_MONEY));
    for (bool for_qr : {false, true}) {
      const PaymentUri back = parse_payment_uri(make_payment_uri(uri, for_qr), *net);
      FUZZ_CHECK(back.address == uri.address && back.amount == uri.amount && back.label == uri.label &&
                 back.message == uri.message);
    }
  }
  return 0;
}
