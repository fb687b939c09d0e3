// The wallet file's format and envelope: a plain header ("ZUTWallet" and the key-derivation
// version) followed by the encrypted JSON body (core/wallet/body.h); the body made from the
// wallet's parts and the parts restored from a body; and what each file looked like when this
// wallet last read or wrote it. How a file reaches the disk (atomically, one writer at a time) is
// the common layer's (core/files.h).
//
// A plain part of ZUTWallet: the wallet's one mutex guards it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/files.h"
#include "core/wallet/body.h"
#include "core/wallet/labels.h"

namespace zut {

class AddressBook;

class WalletFileFormat {
 public:
  static constexpr std::string_view MAGIC = "ZUTWallet";
  // Addresses an older body (without per-address lists) may ask to regenerate; beyond this the
  // file is treated as damaged rather than deriving for hours.
  static constexpr uint32_t MAX_LEGACY_REGENERATE = 100'000;
  // Larger files are refused unread: no real wallet comes near this.
  static constexpr uint64_t MAX_FILE_SIZE = 64ull << 20;

  // ---- The body and the wallet ----
  // The body of `book` and `labels` as saved (JSON text, one line); every other plain copy of
  // the phrase and the keys is wiped. InternalError when the book has no phrase.
  static std::string body_json(const AddressBook& book, std::vector<LabelRecord> labels, std::string_view network_name);
  // Restores what `body` holds into `book`, made from the body's phrase, and into `labels`: the
  // stored legacy list (or, from an older body, the addresses up to its counters), the SegWit and
  // post-quantum entries, counters past every entry, the marks of what the file and its checked
  // backups hold, and the labels (refs the wallet does not know yet included).
  static void restore(const WalletBody& body, AddressBook& book, LabelStore& labels);

  // ---- The envelope ----
  // The header and encrypted envelope of a file holding `body`; every plain copy is wiped.
  static std::pair<Bytes, Bytes> seal(std::string& body, const std::string& password);
  // The decrypted body of the file at `path` (the caller wipes it); `id` is the file read. At most
  // MAX_FILE_SIZE bytes are read, and the header is checked first. InvalidValue "Not a valid ZUT
  // wallet file", "Wrong password"; std::filesystem::filesystem_error when it cannot be read.
  static Bytes open(const std::filesystem::path& path, const std::string& password, FileId& id);

  // ---- What each file (by resolved path) looked like after this wallet loaded or wrote it ----
  // Saves are const operations of the wallet: these are marks, not the wallet.
  std::optional<FileId> known(const std::string& path) const;
  void remember(const std::string& path, const FileId& id) const { _disk_files[path] = id; }

 private:
  mutable std::map<std::string, FileId> _disk_files;
};

}  // namespace zut
