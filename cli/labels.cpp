// Labels (BIP329): exported from the wallet, imported into it, an import undone.
#include <array>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "core/files.h"
#include "core/wallet.h"

namespace zut::cli {

namespace {

// The JSON Lines themselves go to standard output when no OUT is given: then no JSON object.
json cmd_labels_export(const Args& a, Context& ctx) {
  // Fetched before the choice of output, so both branches write the same records in the same
  // order.
  const std::vector<LabelRecord> records = ctx.wallet().labels();
  if (a.positional.size() < 2) {
    for (const auto& r : records) std::cout << bip329_line(r) << '\n';
    // A discarded value is distinct from JSON null: is_discarded() tells them apart, so it can
    // mark a run whose output has already been written.
    return json(json::value_t::discarded);
  }
  write_bip329_file(a.at(1), records, ctx.file());
  return {{"exported", records.size()}, {"file", resolve_path(a.at(1)).string()}};
}

// Export changes nothing and asks for WalletFile::open; import and remove may save, so their
// entries ask for open_locked.
constexpr Command LABELS_EXPORT = {
    .name = "labels-export",
    .args = "FILE [OUT]",
    .summary =
        "Writes the wallet's labels as BIP329 JSON Lines to OUT (written whole or not at all), or to "
        "standard output.",
    .example = "labels-export my.zutw labels.jsonl",
    .min_args = 1,
    .max_args = 2,
    .wallet = WalletFile::open,
    .run = cmd_labels_export,
};

// Runs `change` on the wallet with the BIP329 file IN (a.at(1)), read whole before the wallet is
// locked: a slow or refused file holds nothing up. `change` says whether to save; the output gets
// the file's errors.
json with_label_file(const Args& a, Context& ctx,
                     const std::function<std::pair<json, bool>(ZUTWallet&, const Bip329Read&)>& change) {
  // An exception from the read leaves here before ctx.wallet() is first called, so `change` never
  // sees a half-read file.
  const Bip329Read read = read_bip329_file(a.at(1), active_network());
  auto [out, changed] = change(ctx.wallet(), read);
  // Saving comes before the report is finished: if the save throws, no counts are returned for a
  // change that is not on disk.
  if (changed) ctx.save();
  json errors = json::array();
  for (const auto& [line, reason] : read.errors) errors.push_back({{"line", line}, {"error", reason}});
  // The reader's own total, kept apart from the list of errors below.
  out["error_count"] = read.error_count;
  out["errors"] = errors;
  // The key is present only when reading stopped at the line limit.
  if (read.truncated) out["truncated"] = "Only the first " + std::to_string(MAX_BIP329_LINES) + " lines were read";
  return out;
}

json cmd_labels_import(const Args& a, Context& ctx) {
  return with_label_file(a, ctx, [&](ZUTWallet& wallet, const Bip329Read& read) {
    // The flag decides conflicts only: without it a differing label is counted as kept, with it as
    // replaced.
    const auto merged = wallet.merge_labels(read.records, has_flag(a, "--replace"));
    // Skipped and duplicates come from reading the file, the other counts from the merge. The last
    // member asks for a save: 2 imported and 1 replaced give 3 > 0, while 5 kept and nothing else
    // give 0 and leave the wallet file alone.
    return std::pair{json{{"imported", merged.imported},
                          {"kept", merged.kept},
                          {"replaced", merged.replaced},
                          {"unchanged", merged.unchanged},
                          {"skipped", read.skipped},
                          {"duplicates", read.duplicates},
                          {"refused", merged.refused}},
                     merged.imported + merged.replaced > 0};
  });
}

constexpr Command LABELS_IMPORT = {
    .name = "labels-import",
    .args = "FILE IN [--replace]",
    .summary =
        "Reads BIP329 labels (addr, tx, output) from IN into the wallet; a label that differs from "
        "the wallet's is kept unless --replace. Prints what it did and each bad line.",
    .example = "labels-import my.zutw labels.jsonl --replace",
    .min_args = 2,
    .max_args = 2,
    .flags = "--replace",
    .wallet = WalletFile::open_locked,
    .run = cmd_labels_import,
};

json cmd_labels_remove(const Args& a, Context& ctx) {
  return with_label_file(a, ctx, [](ZUTWallet& wallet, const Bip329Read& read) {
    const size_t removed = wallet.remove_labels(read.records);
    // Of 5 records read with 2 removed, kept is 3. The subtraction is unsigned, so it relies on at
    // most one removal being counted per record.
    return std::pair{json{{"removed", removed}, {"kept", read.records.size() - removed}}, removed > 0};
  });
}

constexpr Command LABELS_REMOVE = {
    .name = "labels-remove",
    .args = "FILE IN",
    .summary =
        "Removes the labels that the BIP329 file IN lists, where the wallet's label is still the "
        "file's (an import undone); labels edited since stay. Prints how many went.",
    .example = "labels-remove my.zutw labels.jsonl",
    .min_args = 2,
    .max_args = 2,
    .wallet = WalletFile::open_locked,
    .run = cmd_labels_remove,
};

// In the help's order.
constexpr std::array COMMANDS = {LABELS_EXPORT, LABELS_IMPORT, LABELS_REMOVE};
// Checked while compiling, so an entry that breaks the table's rules stops the build.
static_assert(well_formed(COMMANDS));

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run.
std::span<const Command> label_commands() { return COMMANDS; }

}  // namespace zut::cli
