// BIP329 label files, as "Import labels…" and labels-import read them: the whole input as a file,
// and its first line alone. What is read is a valid label of a ref in the wallet's own spelling,
// once per ref, and written back it reads the same with nothing refused.
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "core/wallet/labels.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

namespace {

void check(const Bip329Read& r, const NetworkParams& net) {
  FUZZ_CHECK(r.errors.size() <= MAX_REPORTED_ERRORS && r.errors.size() <= r.error_count);
  std::set<std::pair<LabelKind, std::string>> refs;
  std::string back;
  for (const LabelRecord& rec : r.records) {
    FUZZ_CHECK(!rec.label.empty() && !label_problem(rec.label));
    FUZZ_CHECK(normalize_label_ref(rec.type, rec.ref, net) == rec.ref);
    FUZZ_CHECK(refs.emplace(rec.type, rec.ref).second);
    const std::string line = bip329_line(rec);
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.size() <= MAX_BIP329_LINE_BYTES);
    back += line + "\n";
  }
  std::istringstream in(back);
  const Bip329Read again = read_bip329(in, net);
  FUZZ_CHECK(again.records == r.records && again.error_count == 0 && again.skipped == 0 && again.duplicates == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const NetworkParams* net : {&ZUT_MAINNET, &ZUT_DEVNET}) {
    std::istringstream file(text);
    check(read_bip329(file, *net), *net);

    std::istringstream line(text.substr(0, text.find('\n')));
    const Bip329Read one = read_bip329(line, *net);
    check(one, *net);
    FUZZ_CHECK(one.records.size() + one.skipped + one.error_count <= 1 && !one.truncated && one.duplicates == 0);
  }
  return 0;
}
