// The hand-off of a payment link from a second start of the program: the bytes a client sends,
// as the window reads them at each point they may have arrived, and the same bytes as the
// window's answer to the second process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto/uri.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = HandoffRequest::Kind;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const HandoffRequest r = read_handoff_request(bytes);
  const size_t nl = bytes.find('\n');
  switch (r.kind) {
    case Kind::incomplete: FUZZ_CHECK(nl == std::string::npos && size <= MAX_URI_LENGTH && r.text.empty()); break;
    case Kind::link:
      FUZZ_CHECK(nl <= MAX_URI_LENGTH && r.text == bytes.substr(0, nl) && is_payment_uri(r.text));
      try {
        parse_payment_uri(r.text);  // as the Send dialog reads it next
      } catch (const InvalidValue&) {
      }
      break;
    case Kind::refused:
      FUZZ_CHECK(r.text.starts_with("error: ") && r.text.find('\n') == std::string::npos);
      try {
        check_handoff_answer(r.text + "\n");
        FUZZ_CHECK(false);
      } catch (const InvalidValue& e) {
        FUZZ_CHECK(std::string(e.what()) == "The running window refused the link: " + r.text.substr(7));
      }
      break;
  }
  // However the bytes arrive, what decides the answer is the same: the first line, or the
  // first MAX_URI_LENGTH + 1 bytes without one.
  if (r.kind != Kind::incomplete) {
    const size_t decided = std::min(nl == std::string::npos ? size : nl + 1, MAX_URI_LENGTH + 1);
    const HandoffRequest early = read_handoff_request(bytes.substr(0, decided));
    FUZZ_CHECK(early.kind == r.kind && early.text == r.text);
    for (size_t cut : {size_t{0}, decided / 2, decided - 1})
      FUZZ_CHECK(read_handoff_request(bytes.substr(0, cut)).kind == Kind::incomplete);
  }
  // The same bytes as the window's answer: taken only for exactly "ok" on the first line.
  try {
    check_handoff_answer(bytes);
    FUZZ_CHECK(bytes.substr(0, nl) == HANDOFF_OK);
  } catch (const InvalidValue&) {
    FUZZ_CHECK(bytes.substr(0, nl) != HANDOFF_OK);
  }
  return 0;
}
