// The wallet file: made, restored, read, given an address, backed up, its phrase shown, its
// password changed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <utility>

#include "cli/command.h"
#include "core/files.h"
#include "core/session.h"
#include "core/wallet.h"

namespace zut::cli {

namespace {

// Shared by create and restore, so both report the new wallet's addresses in the same form.
json address_list(const ZUTWallet& w) {
  json out = json::array();
  for (const auto& a : w.get_all_addresses()) out.push_back(a);
  return out;
}

json cmd_wallet_create(const Args&, Context& ctx) {
  ctx.password();  // asked before the keys are made
  auto [made, mnemonic] = ZUTWallet::create_new();
  // ctx takes over the wallet and `made` is left moved-from, so everything after this goes through
  // the returned reference.
  const ZUTWallet& wallet = ctx.adopt(std::move(made));
  // The phrase is returned only after this succeeds: a failed save throws, and the user is never
  // shown a phrase for a wallet that was not written.
  ctx.save();
  return {{"mnemonic", mnemonic}, {"addresses", address_list(wallet)}};
}

constexpr Command WALLET_CREATE = {
    .name = "wallet-create",
    .args = "FILE",
    .summary = "Creates a new wallet file and prints its recovery phrase; never overwrites a file.",
    .example = "wallet-create my.zutw",
    .min_args = 1,
    .max_args = 1,
    .wallet = WalletFile::create,
    .run = cmd_wallet_create,
};

// The phrase is checked before the password is asked.
json cmd_wallet_restore(const Args& a, Context& ctx) {
  // The phrase is one argument and has to be quoted in the shell. Typed as separate words it
  // exceeds max_args, and check_args refuses it.
  const ZUTWallet& wallet = ctx.adopt(ZUTWallet::from_mnemonic(a.at(1)));  // any spacing and letter case
  // Adopt, then save: the context writes the wallet it holds. The phrase is not repeated in the
  // result, since the user has just given it.
  ctx.save();
  return {{"addresses", address_list(wallet)}};
}

constexpr Command WALLET_RESTORE = {
    .name = "wallet-restore",
    .args = "FILE PHRASE",
    .summary = "Creates a wallet file from a recovery phrase (any spacing or letter case); never overwrites.",
    .example = "wallet-restore my.zutw " ZUT_CLI_EXAMPLE_PHRASE,
    .min_args = 2,
    .max_args = 2,
    .wallet = WalletFile::create,
    .run = cmd_wallet_restore,
};

// Reads only and never saves. The fields are public data and counters; the path says where a key
// is derived, not what it is.
json cmd_wallet_info(const Args&, Context& ctx) {
  const ZUTWallet& wallet = ctx.wallet();
  json addrs = json::array();
  for (const auto& info : wallet.addresses())
    addrs.push_back({{"address", info.address},
                     {"addr_type", kind_name(info.addr_type)},
                     {"is_change", info.is_change},
                     {"index", info.index},
                     {"path", info.path},
                     {"scripthash", info.scripthash}});
  return {{"network", wallet.network.name},
          {"receive_index", wallet.receive_index()},
          {"change_index", wallet.change_index()},
          {"addresses", addrs}};
}

// Opened without the lock because nothing is written. The commands that change an existing file
// (new address, backup, password change, build-tx) ask for open_locked instead.
constexpr Command WALLET_INFO = {
    .name = "wallet-info",
    .args = "FILE",
    .summary = "The wallet's counters and addresses in book order; no secret is printed.",
    .example = "wallet-info my.zutw",
    .min_args = 1,
    .max_args = 1,
    .wallet = WalletFile::open,
    .run = cmd_wallet_info,
};

json cmd_wallet_new_address(const Args& a, Context& ctx) {
  // Dereferenced below without a test: kind_at in the table entry makes check_args refuse an
  // unknown kind before this runs.
  const auto kind = parse_kind(a.at(1));
  bool change = has_flag(a, "--change");
  std::string address = ctx.wallet().new_address(*kind, change);
  // If saving throws, the address is not printed, so nobody is asked to pay to one that the file
  // has lost.
  ctx.save();
  return {{"address", address}};
}

// kind_at counts positional arguments from FILE at 0, so 1 is the kind. It has to stay in step
// with the a.at(1) in the function, or the wrong word is checked.
constexpr Command WALLET_NEW_ADDRESS = {
    .name = "wallet-new-address",
    .args = "FILE p2pkh|p2wpkh|p2pq [--change]",
    .summary = "Adds an address and saves the file; prints the address only once the file holds it.",
    .example = "wallet-new-address my.zutw p2wpkh",
    .min_args = 2,
    .max_args = 2,
    .flags = "--change",
    .kind_at = 1,
    .wallet = WalletFile::open_locked,
    .run = cmd_wallet_new_address,
};

// ---- Backups and secrets ------------------------------------------------------------------

// The copy is checked before it counts; the file then keeps which post-quantum keys it holds.
json cmd_wallet_backup(const Args& a, Context& ctx) {
  const std::string& dest = a.at(1);
  // Throws when the copy cannot be made or checked, which skips the save below: the wallet file
  // then does not record keys as backed up when no good copy exists.
  const size_t pq = ctx.store().backup(dest, false);
  ctx.save();
  // The path is resolved after the copy is written, so the result names the real location. pq_keys
  // is the number that backup returned.
  return {{"backup", resolve_path(dest).string()}, {"pq_keys", pq}};  // where a link led
}

constexpr Command WALLET_BACKUP = {
    .name = "wallet-backup",
    .args = "FILE DEST",
    .summary =
        "Writes an encrypted copy of the wallet (same password) to DEST, reads it back and opens "
        "it; the file then remembers its post-quantum keys as backed up. Refuses an existing DEST.",
    .example = "wallet-backup my.zutw /media/usb/my-2027-01-01.zutw",
    .min_args = 2,
    .max_args = 2,
    .wallet = WalletFile::open_locked,
    .run = cmd_wallet_backup,
};

// A phrase piped into a file or a log would stay there: only a terminal, unless asked plainly.
json cmd_wallet_phrase(const Args& a, Context& ctx) {
  // Tested before ctx.wallet() is called, so a refusal comes without reading the phrase at all. It
  // is thrown as Usage because the remedy is a different command line. Redirecting only standard
  // error does not trigger it.
  if (!::isatty(STDOUT_FILENO) && !has_flag(a, "--yes-print-secret"))
    throw Usage{
        "standard output is not a terminal: the recovery phrase is not printed there (add "
        "--yes-print-secret to print it anyway)"};
  auto phrase = ctx.wallet().mnemonic();
  // A wallet can exist without a phrase; that is an error here, not an empty or null result that a
  // script might store as a phrase.
  if (!phrase) throw InvalidValue("The wallet has no recovery phrase");
  return {{"mnemonic", *phrase}};
}

constexpr Command WALLET_PHRASE = {
    .name = "wallet-phrase",
    .args = "FILE [--yes-print-secret]",
    .summary =
        "Prints the wallet's recovery phrase, only to a terminal unless --yes-print-secret is "
        "given. The phrase does not bring back post-quantum keys.",
    .example = "wallet-phrase my.zutw",
    .min_args = 1,
    .max_args = 1,
    .flags = "--yes-print-secret",
    .wallet = WalletFile::open,
    .run = cmd_wallet_phrase,
};

// Code points, as the window counts a password.
size_t utf8_length(const std::string& s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, the first byte of
  // each character. "pässwörter" is 12 bytes but counts as 10 and so just meets the minimum, where
  // counting bytes would let shorter passwords through.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The new password: ZUT_WALLET_NEW_PASSWORD when set, else the next line of standard input.
std::string read_new_password() {
  // A variable that is set but empty is returned as it is, without falling back to standard input;
  // the caller then refuses the empty password.
  if (const char* env = std::getenv("ZUT_WALLET_NEW_PASSWORD")) return env;
  std::string line;
  // Only end of input with nothing read is an error here. A last line without a newline is
  // accepted, and a blank line comes back empty for the caller to refuse.
  if (!std::getline(std::cin, line) && line.empty())
    throw InvalidValue("No new password: set ZUT_WALLET_NEW_PASSWORD or give it on the next line of standard input");
  return line;
}

// The current password as every command reads it, then the new one.
json cmd_wallet_passwd(const Args&, Context& ctx) {
  // The order matters when both passwords come from standard input: the first line is the current
  // one, the second the new one. Swapping the two reads would swap the passwords.
  const std::string& old_password = ctx.password();
  const std::string new_password = read_new_password();
  // The length test would refuse an empty password too; testing it first gives the clearer
  // message.
  if (new_password.empty()) throw InvalidValue("Password cannot be empty");
  if (utf8_length(new_password) < 10) throw InvalidValue("Password must be at least 10 characters");
  // The returned wallet is not used. The call has to come before change_password, so that the
  // wallet is open by the time it is re-encrypted.
  ctx.wallet();  // opened with the old password
  ctx.store().change_password(old_password, new_password);
  return {{"changed", true}};
}

constexpr Command WALLET_PASSWD = {
    .name = "wallet-passwd",
    .args = "FILE",
    .summary =
        "Re-encrypts the wallet under a new password (at least 10 characters) from "
        "ZUT_WALLET_NEW_PASSWORD or the next line of standard input. Backups keep their password.",
    .example = "wallet-passwd my.zutw",
    .min_args = 1,
    .max_args = 1,
    .wallet = WalletFile::open_locked,
    .run = cmd_wallet_passwd,
};

// In the help's order.
constexpr std::array COMMANDS = {WALLET_CREATE, WALLET_RESTORE, WALLET_INFO,  WALLET_NEW_ADDRESS,
                                 WALLET_BACKUP, WALLET_PHRASE,  WALLET_PASSWD};
static_assert(well_formed(COMMANDS));

}  // namespace

// A command is reachable only through this list: a new Command constant must also be added to
// COMMANDS, at the place where the help should show it.
std::span<const Command> wallet_commands() { return COMMANDS; }

}  // namespace zut::cli
