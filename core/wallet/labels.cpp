// Label texts and refs, and the BIP329 reader and writer.
#include "core/wallet/labels.h"

#include <algorithm>
#include <istream>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace zut {

namespace {

bool is_hex_txid(std::string_view s) { return is_hex(s, 64); }

// Only ASCII letters change, whatever the locale; every other byte passes through as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Thrown and caught within one turn of the loop in read_bip329, so a bad line costs only itself
// and the reading goes on with the next.
struct BadLine {
  std::string reason;
};

}  // namespace

std::string_view label_kind_text(LabelKind kind) {
  switch (kind) {
    case LabelKind::tx: return "tx";
    case LabelKind::output: return "output";
    case LabelKind::addr: break;
  }
  return "addr";
}

// Asks label_kind_text for each kind instead of keeping a second table, so the two directions
// cannot disagree. The match is exact: "Tx" gives nothing.
std::optional<LabelKind> label_kind_of(std::string_view text) {
  for (LabelKind k : {LabelKind::addr, LabelKind::tx, LabelKind::output})
    if (label_kind_text(k) == text) return k;
  return std::nullopt;
}

std::optional<std::string> label_problem(std::string_view label) {
  const auto cps = decode_utf8(label);
  if (!cps) return "The label is not valid UTF-8 text";
  // Counts code points, not bytes: "é" is one character here though it takes two bytes.
  if (cps->size() > MAX_LABEL_CHARS)
    return "The label is too long (" + std::to_string(cps->size()) + " characters; at most " +
           std::to_string(MAX_LABEL_CHARS) + ")";
  for (char32_t cp : *cps)
    if (is_unsafe_character(cp))
      return "The label has a control character: a label is one line, without tabs or direction overrides";
  return std::nullopt;
}

// Gives each address, transaction or output one spelling, because the store and the duplicate
// check in read_bip329 compare refs byte by byte. A ref of the wrong form throws InvalidValue,
// which read_bip329 turns into an error for that line.
std::string normalize_label_ref(LabelKind kind, std::string_view ref, const NetworkParams& network) {
  switch (kind) {
    case LabelKind::addr: {
      // Every kind the builder pays, post-quantum ones included; Bech32 in lower case, as the
      // wallet writes it.
      try {
        // Called only for its exception; the script itself is not needed.
        payment_script(ref, network);
      } catch (const Error&) {
        throw InvalidValue("ref is not an address of " + network.name);
      }
      // Only text that decodes as Bech32 may be lowered: Base58 is case-sensitive, and changing
      // its case would spoil the address.
      return bech32_decode(ref) ? lower(ref) : std::string(ref);
    }
    case LabelKind::tx:
      if (!is_hex_txid(ref)) throw InvalidValue("ref is not a txid (64 hex digits)");
      return normalize_txid(ref);
    case LabelKind::output: {
      const size_t colon = ref.find(':');
      // Without a colon the whole ref becomes the txid and vout stays empty, which the check below
      // refuses. A second colon lands in vout and fails as a non-digit.
      const std::string_view txid = ref.substr(0, colon);
      const std::string_view vout = colon == std::string_view::npos ? std::string_view{} : ref.substr(colon + 1);
      // Ten digits are enough for UINT32_MAX (4294967295) and cannot overflow the 64-bit n, so the
      // range can be checked once after the loop.
      bool digits = !vout.empty() && vout.size() <= 10;
      uint64_t n = 0;
      for (char c : vout) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!is_hex_txid(txid) || !digits || n > UINT32_MAX) throw InvalidValue("ref is not an output (txid:vout)");
      // The number is written anew, so leading zeros go: "007" and "7" name the same output.
      return normalize_txid(txid) + ":" + std::to_string(n);
    }
  }
  throw InternalError("Unknown label kind");
}

Bip329Read read_bip329_file(const std::string& path, const NetworkParams& network) {
  std::istringstream in(read_user_file(path, MAX_BIP329_FILE_BYTES, "Cannot read labels"));
  return read_bip329(in, network);
}

Bip329Read read_bip329(std::istream& in, const NetworkParams& network) {
  Bip329Read out;
  std::unordered_map<std::string, size_t> seen;  // "type ref" → place in out.records
  // Every error is counted, but only the first MAX_REPORTED_ERRORS are kept with their reason, so
  // a file of nothing but bad lines cannot fill memory.
  auto error = [&out](size_t line, std::string reason) {
    ++out.error_count;
    if (out.errors.size() < MAX_REPORTED_ERRORS) out.errors.emplace_back(line, std::move(reason));
  };
  std::string line;
  size_t number = 0;
  size_t bytes = 0;
  for (;;) {
    // One line at a time and never more than the bound: a file without line breaks costs no
    // more memory than one long line.
    line.clear();
    bool too_long = false;
    bool any = false;
    // An overlong line is still read up to its line break, though its excess bytes are dropped;
    // otherwise its tail would be taken for the next line. The int keeps a 0xff byte apart from
    // the end of the file.
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
      any = true;
      if (c == '\n') break;
      if (line.size() < MAX_BIP329_LINE_BYTES)
        line.push_back(static_cast<char>(c));
      else
        too_long = true;
    }
    // True only when the input ended before giving a single byte, so a last line without a line
    // break is still handled.
    if (!any) break;
    // Tested after a further line was found: a file of exactly MAX_BIP329_LINES lines is not
    // marked truncated. Blank lines count too, which keeps the reported numbers those of the file.
    if (number == MAX_BIP329_LINES) {
      out.truncated = true;
      break;
    }
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long) {
      error(number, "line is longer than " + std::to_string(MAX_BIP329_LINE_BYTES) + " bytes");
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank lines separate nothing
    try {
      if (!decode_utf8(line)) throw BadLine{"not valid UTF-8"};
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception&) {
        throw BadLine{"not a JSON object"};
      }
      if (!doc.is_object()) throw BadLine{"not a JSON object"};
      const auto type = doc.find("type");
      if (type == doc.end() || !type->is_string()) throw BadLine{"\"type\" is missing or not a string"};
      const auto kind = label_kind_of(type->get_ref<const std::string&>());
      if (!kind) {
        ++out.skipped;  // xpub, pubkey, input and types to come
        continue;
      }
      const auto ref = doc.find("ref");
      if (ref == doc.end() || !ref->is_string()) throw BadLine{"\"ref\" is missing or not a string"};
      const auto label = doc.find("label");
      if (label == doc.end() || label->is_null()) {
        ++out.skipped;
        continue;
      }
      if (!label->is_string()) throw BadLine{"\"label\" is not a string"};
      const std::string& text = label->get_ref<const std::string&>();
      // An empty label must not become a record: LabelStore::put takes it as an order to erase,
      // and an import would then delete labels.
      if (text.empty()) {
        ++out.skipped;
        continue;
      }
      if (auto problem = label_problem(text)) throw BadLine{*problem};
      std::string normal;
      try {
        normal = normalize_label_ref(*kind, ref->get_ref<const std::string&>(), network);
      } catch (const InvalidValue& e) {
        throw BadLine{e.what()};
      }
      const std::string key = std::string(label_kind_text(*kind)) + " " + normal;
      if (auto it = seen.find(key); it != seen.end()) {
        ++out.duplicates;
        // The later line wins but keeps the place of the first.
        out.records[it->second].label = text;
      } else {
        // More than a wallet keeps is not held in memory either.
        const size_t size = label_file_bytes(normal, text);
        if (bytes + size > MAX_LABEL_BYTES) throw BadLine{"more label text than a wallet keeps"};
        bytes += size;
        // The index is taken before the push, so it is the place the new record gets; unlike a
        // pointer it stays valid when the vector grows.
        seen.emplace(key, out.records.size());
        out.records.push_back({*kind, std::move(normal), text});
      }
    } catch (const BadLine& bad) {
      error(number, bad.reason);
    }
  }
  return out;
}

std::string bip329_line(const LabelRecord& record) {
  // The ordered type keeps type, ref, label in this order; plain json would sort the keys.
  nlohmann::ordered_json j = {{"type", label_kind_text(record.type)}, {"ref", record.ref}, {"label", record.label}};
  // UTF-8 as it is; a label that is not (none the wallet keeps) would be written with U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_bip329_file(const std::string& path, const std::vector<LabelRecord>& records,
                       const std::string& wallet_file) {
  // Checked before anything is written, since the atomic write would replace the wallet with label
  // text. An empty wallet_file skips the check.
  if (!wallet_file.empty() && same_file(path, wallet_file))
    throw InvalidValue("Labels cannot be written over the wallet file itself");
  std::string text;
  for (const auto& r : records) text += bip329_line(r) + "\n";
  write_file_atomically(path, text, "Cannot write labels");
}

// ---- The wallet's labels ---------------------------------------------------------------------

size_t label_file_bytes(std::string_view ref, std::string_view label) {
  size_t n = 0;
  for (std::string_view text : {ref, label}) {
    for (unsigned char c : text) {
      if (c >= 0xf0)
        n += 12;  // a surrogate pair
      else if (c >= 0xc0)
        n += 6;
      else if (c < 0x80)
        n += c == '"' || c == '\\' ? 2 : 1;
    }
    n += 2;  // its quotes
  }
  return n;
}

// remove and merge change labels through here, which keeps _bytes and _generation in step with the
// maps. False means a limit was hit and nothing changed; erasing a ref that is not there succeeds
// without a new generation.
bool LabelStore::put(LabelKind kind, const std::string& ref, const std::string& label) {
  auto& map = _labels[static_cast<int>(kind)];
  auto it = map.find(ref);
  const size_t old_bytes = it == map.end() ? 0 : label_file_bytes(ref, it->second);
  if (label.empty()) {
    if (it == map.end()) return true;
    map.erase(it);
  } else {
    // One limit covers all kinds together, and only a new ref can hit it: a full store still lets
    // labels be replaced.
    size_t count = 0;
    for (const auto& m : _labels) count += m.size();
    if (it == map.end() && count >= MAX_LABELS) return false;
    // The old entry's size comes off first: with 1000 bytes held, replacing a 30-byte entry by one
    // of 50 is tested as 1020.
    if (_bytes - old_bytes + label_file_bytes(ref, label) > MAX_LABEL_BYTES) return false;
    if (it == map.end())
      map.emplace(ref, label);
    else
      it->second = label;
  }
  _bytes = _bytes - old_bytes + (label.empty() ? 0 : label_file_bytes(ref, label));
  ++_generation;
  return true;
}

std::string LabelStore::get(LabelKind kind, const std::string& ref) const {
  const auto& map = _labels[static_cast<int>(kind)];
  auto it = map.find(ref);
  return it == map.end() ? std::string() : it->second;
}

std::vector<LabelRecord> LabelStore::records() const {
  std::vector<LabelRecord> out;
  for (LabelKind kind : {LabelKind::addr, LabelKind::tx, LabelKind::output})
    for (const auto& [ref, label] : _labels[static_cast<int>(kind)]) out.push_back({kind, ref, label});
  return out;
}

void sort_labels(std::vector<LabelRecord>& records) {
  // Labels are not compared, so records with the same type and ref may end in either order.
  std::sort(records.begin(), records.end(), [](const LabelRecord& a, const LabelRecord& b) {
    return std::tie(a.type, a.ref) < std::tie(b.type, b.ref);
  });
}

// Counts the records whose ref already has a different label, the ones where the replace flag of
// merge decides. Refs must be in normalized form, as read_bip329 returns them.
size_t LabelStore::conflicts(const std::vector<LabelRecord>& records) const {
  size_t n = 0;
  for (const auto& r : records) {
    const auto& map = _labels[static_cast<int>(r.type)];
    auto it = map.find(r.ref);
    if (it != map.end() && it->second != r.label) ++n;
  }
  return n;
}

size_t LabelStore::listed(const std::vector<LabelRecord>& records) const {
  size_t n = 0;
  for (const auto& r : records) {
    const auto& map = _labels[static_cast<int>(r.type)];
    auto it = map.find(r.ref);
    n += it != map.end() && it->second == r.label;
  }
  return n;
}

size_t LabelStore::remove(const std::vector<LabelRecord>& records) {
  size_t removed = 0;
  for (const auto& r : records) {
    const auto& map = _labels[static_cast<int>(r.type)];
    // A label changed since the records were made no longer matches and stays. The iterator is
    // dead once put has erased the entry.
    if (auto it = map.find(r.ref); it != map.end() && it->second == r.label) {
      put(r.type, r.ref, "");
      ++removed;
    }
  }
  return removed;
}

// Each record adds to exactly one counter. They are applied in order, so a later one sees the
// earlier: into an empty store without replace, A="x", A="y", A="x" gives one imported, one kept,
// one unchanged.
LabelMerge LabelStore::merge(const std::vector<LabelRecord>& records, bool replace) {
  LabelMerge m;
  for (const auto& r : records) {
    const auto& map = _labels[static_cast<int>(r.type)];
    auto it = map.find(r.ref);
    const bool had = it != map.end();
    if (had && it->second == r.label) {
      ++m.unchanged;
    } else if (had && !replace) {
      // Testing for an equal label first also spares put a new generation when nothing changes.
      ++m.kept;
    } else if (!put(r.type, r.ref, r.label)) {
      // A refusal does not end the merge: a later, shorter label may still fit.
      ++m.refused;
    } else {
      ++(had ? m.replaced : m.imported);
    }
  }
  return m;
}

}  // namespace zut
