// Address text: Base58Check and Bech32/Bech32m decoding, as payments and decode-address read it.
// Whatever is accepted must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

namespace {

void check_network(const std::string& text, const NetworkParams& net) {
  Bytes script;
  try {
    script = address_to_script(text, net);
  } catch (const InvalidValue&) {
    try {
      payment_script(text, net);
    } catch (const InvalidValue&) {
      return;
    }
    FUZZ_CHECK(!"a payment took an address that decoding refuses");
  }
  script_kind(script);
  if (script.size() == 25 && script[0] == 0x76) {
    FUZZ_CHECK(base58check_encode(net.p2pkh_prefix, ByteView(script).subspan(3, 20)) == text);
  } else if (script.size() == 23 && script[0] == 0xa9) {
    FUZZ_CHECK(base58check_encode(net.p2sh_prefix, ByteView(script).subspan(2, 20)) == text);
  } else {
    // A witness script: version opcode, a push of the whole program.
    FUZZ_CHECK(script.size() >= 2 && script[1] == script.size() - 2);
    const int witver = script[0] == 0x00 ? 0 : script[0] - 0x50;
    FUZZ_CHECK(witver >= 0 && witver <= 31);
    FUZZ_CHECK(bech32_encode(*net.segwit_hrp, witver, ByteView(script).subspan(2)) == fuzz::lower(text));
  }
  if (auto back = script_to_address(script, net)) FUZZ_CHECK(*back == text || *back == fuzz::lower(text));
  try {
    FUZZ_CHECK(payment_script(text, net) == script);
  } catch (const InvalidValue&) {
    // Payments take fewer forms than decoding.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const NetworkParams* net : {&ZUT_MAINNET, &ZUT_TESTNET}) check_network(text, *net);

  if (auto dec = bech32_decode(text)) {
    FUZZ_CHECK(bech32_encode(dec->hrp, dec->witver, dec->program) == fuzz::lower(text));
  }
  try {
    FUZZ_CHECK(base58_encode(base58_decode(text)) == text);
  } catch (const InvalidValue&) {
  }
  try {
    auto [version, payload] = base58check_decode(text);
    FUZZ_CHECK(base58check_encode(version, payload) == text);
  } catch (const InvalidValue&) {
  }
  return 0;
}
