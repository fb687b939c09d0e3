// Labels the user gives addresses, transactions and outputs, and their exchange form, BIP329
// (JSON Lines: one {"type", "ref", "label"} record a line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto.h"

namespace zut {

enum class LabelKind { addr, tx, output };

// "addr", "tx", "output": BIP329's type names, also the wallet file's.
std::string_view label_kind_text(LabelKind kind);
[[nodiscard]] std::optional<LabelKind> label_kind_of(std::string_view text);

struct LabelRecord {
  LabelKind type = LabelKind::addr;
  std::string ref;  // an address, a txid, or "txid:vout"
  std::string label;
  bool operator==(const LabelRecord&) const = default;
};

// A label is at most this many characters (code points).
inline constexpr size_t MAX_LABEL_CHARS = 1000;
// What a wallet holds at most, so that labels cannot make its file slow to open or save:
// MAX_LABEL_BYTES counts refs and labels as the file writes them (label_file_bytes).
inline constexpr size_t MAX_LABELS = 200'000;
inline constexpr size_t MAX_LABEL_BYTES = 16u << 20;
// What a label takes in the wallet file: its ref and text as JSON strings are written there,
// every character outside ASCII as an escape (\uXXXX, two of them beyond U+FFFF).
size_t label_file_bytes(std::string_view ref, std::string_view label);
// What one BIP329 file may hold: more lines are not read; longer lines are refused.
inline constexpr size_t MAX_BIP329_LINES = 200'000;
inline constexpr size_t MAX_BIP329_LINE_BYTES = 16'384;
// Errors of one file reported line by line; the rest are only counted.
inline constexpr size_t MAX_REPORTED_ERRORS = 100;

// Why `label` cannot be kept, in the user's words; nullopt when it can. Labels are one line of
// UTF-8 text: no control characters (line breaks, tabs) and no direction overrides, which could
// make the text around a label read differently from what it says.
[[nodiscard]] std::optional<std::string> label_problem(std::string_view label);
// The ref in the wallet's own spelling (bech32 in lower case, txids in lower-case hex, vout
// without leading zeros), or InvalidValue saying why it is not an address of `network`, a txid
// or "txid:vout".
std::string normalize_label_ref(LabelKind kind, std::string_view ref, const NetworkParams& network);

// What reading a BIP329 file found. Records are valid and normalised, one per ref: of
// duplicates the last line wins, at the place of the first.
struct Bip329Read {
  std::vector<LabelRecord> records;
  size_t skipped = 0;     // other types (xpub, pubkey, input), records without a label
  size_t duplicates = 0;  // lines whose ref a later line labelled again
  size_t error_count = 0;
  std::vector<std::pair<size_t, std::string>> errors;  // (line number, reason), the first MAX_REPORTED_ERRORS
  bool truncated = false;                              // stopped at MAX_BIP329_LINES
};
// Reads every line; a bad line is an error of its own and the rest is read on. Members other
// than type, ref and label are ignored.
[[nodiscard]] Bip329Read read_bip329(std::istream& in, const NetworkParams& network);

// What one BIP329 file may weigh: every line it may hold, at the wallet's label bounds.
inline constexpr size_t MAX_BIP329_FILE_BYTES = 64u << 20;
// Reads the regular file at `path` (read_user_file: never a device or a pipe, at most
// MAX_BIP329_FILE_BYTES) as read_bip329 does; InvalidValue or filesystem_error "Cannot read
// labels" when it cannot be read.
[[nodiscard]] Bip329Read read_bip329_file(const std::string& path, const NetworkParams& network);

// One record as a BIP329 line, UTF-8, without the line break.
std::string bip329_line(const LabelRecord& record);

// Writes the records as a BIP329 file the way the wallet file is written (a temporary file in
// the same folder, flushed, renamed over `path`, mode 0600). InvalidValue "Labels cannot be
// written over the wallet file itself" when `path` is `wallet_file` (any spelling);
// std::filesystem::filesystem_error "Cannot write labels" when it cannot be written.
void write_bip329_file(const std::string& path, const std::vector<LabelRecord>& records,
                       const std::string& wallet_file = {});

// What merging records into the wallet's labels did.
struct LabelMerge {
  size_t imported = 0;   // refs that had no label
  size_t kept = 0;       // conflicts left as they were
  size_t replaced = 0;   // conflicts that took the record's label
  size_t unchanged = 0;  // the same label already
  size_t refused = 0;    // beyond MAX_LABELS or MAX_LABEL_BYTES
};

// The wallet's labels by kind and normalised ref, within MAX_LABELS and MAX_LABEL_BYTES. Refs
// are taken as given: the wallet normalises them first. A plain part of ZUTWallet: the wallet's
// one mutex guards it.
class LabelStore {
 public:
  // Sets or removes (empty label) one label; false when the bounds refuse it.
  bool put(LabelKind kind, const std::string& ref, const std::string& label);
  // The label, or empty text.
  std::string get(LabelKind kind, const std::string& ref) const;
  // Every label, by kind; refs in no order (sort_labels orders them).
  std::vector<LabelRecord> records() const;
  const std::unordered_map<std::string, std::string>& of(LabelKind kind) const {
    return _labels[static_cast<int>(kind)];
  }
  // Changes with every label set or removed.
  uint64_t generation() const { return _generation; }
  // Records whose ref has a different label here; records whose label is exactly the one here.
  size_t conflicts(const std::vector<LabelRecord>& records) const;
  size_t listed(const std::vector<LabelRecord>& records) const;
  // Takes the records; on a conflict the record wins only with `replace`.
  LabelMerge merge(const std::vector<LabelRecord>& records, bool replace);
  // Removes each label that is exactly the one a record gives; returns how many went.
  size_t remove(const std::vector<LabelRecord>& records);

 private:
  // Labels by kind (LabelKind's order) and normalised ref; what they hold in bytes.
  std::unordered_map<std::string, std::string> _labels[3];
  size_t _bytes = 0;
  uint64_t _generation = 0;
};

// Orders records by kind, then ref.
void sort_labels(std::vector<LabelRecord>& records);

}  // namespace zut
