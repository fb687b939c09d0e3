// The wallet file: the header, the envelope and the body with its three address lists. The key
// derivation is skipped: envelopes are opened with a fixed key, and input that does not start
// with the header goes to the body reader directly. A body that is read writes back to a body
// that reads the same.
#include <cstddef>
#include <cstdint>

#include "core/crypto.h"
#include "core/wallet.h"
#include "core/wallet/body.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

namespace {

// The key the corpus's envelopes were sealed with (fuzz/make_seeds.py).
const Bytes KEY(32, 0x5a);

void read_body(ByteView plain) {
  WalletBody body;
  try {
    body = parse_wallet_body(plain);
  } catch (const InvalidValue&) {
    return;
  }
  for (const auto* list : {&body.segwit, body.legacy ? &*body.legacy : nullptr})
    if (list)
      for (const auto& e : *list) FUZZ_CHECK(e.index < HARDENED);
  for (const auto& e : body.pq)
    FUZZ_CHECK(e.privkey.size() == MLDSA44_PRIVKEY_SIZE && e.pubkey.size() == MLDSA44_PUBKEY_SIZE);
  const std::string text = write_wallet_body(body, body.network);
  FUZZ_CHECK(parse_wallet_body(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())) == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView file(data, size);
  if (size < ZUTWallet::MAGIC.size() || !std::equal(ZUTWallet::MAGIC.begin(), ZUTWallet::MAGIC.end(), data)) {
    read_body(file);
    return 0;
  }
  try {
    wallet_file_version(file);
    read_body(_envelope_open(KEY, file.subspan(WALLET_HEADER_SIZE)));
  } catch (const InvalidValue&) {
  }
  return 0;
}
