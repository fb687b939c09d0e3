// Payment links, as the Send dialog, the hand-off from a second process and uri-parse read them.
// A link that is accepted is written back, in either form, to one that reads the same, or the
// writer refuses it as too long.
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
      std::string link;
      try {
        link = make_payment_uri(uri, for_qr);
      } catch (const InvalidValue& e) {
        // Percent-encoding lengthens a text read unencoded; the writer refuses rather than
        // write what it would not read.
        FUZZ_CHECK(std::string(e.what()).starts_with("Payment link: the label and message are too long"));
        FUZZ_CHECK(uri.label || uri.message);
        continue;
      }
      FUZZ_CHECK(link.size() <= MAX_URI_LENGTH);
      const PaymentUri back = parse_payment_uri(link, *net);
      FUZZ_CHECK(back.address == uri.address && back.amount == uri.amount && back.label == uri.label &&
                 back.message == uri.message);
    }
  }
  return 0;
}
