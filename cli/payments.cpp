// Payments without a server: a transaction built and signed offline from listed coins, and
// payment links made and read.
#include <array>
#include <optional>
#include <span>
#include <string>

#include "cli/command.h"
#include "cli/utxo_list.h"
#include "core/crypto/uri.h"
#include "core/files.h"
#include "core/spend.h"
#include "core/wallet.h"

namespace zut::cli {

namespace {

// Makes the listed outputs the wallet's unspent outputs, with per-address balance records.
void plant_utxos(ZUTWallet& wallet, const std::string& path) {
  // The read is capped at 16 MiB. read_utxo_list checks the whole text before the loop body first
  // runs, so a list with one bad entry plants nothing in the wallet.
  const std::string text = read_user_file(path, MAX_UTXO_LIST_BYTES, "Cannot read");
  // The lookup is dereferenced without a test because read_utxo_list has already refused an
  // address that is not the wallet's. entry.first is the balance record, entry.second the outputs
  // behind it.
  for (const auto& [address, entry] : read_utxo_list(text, wallet))
    wallet._replace_address_state(wallet.get_address_info(address)->scripthash, entry.first, entry.second,
                                  std::nullopt);
}

// The three required options are dereferenced unchecked: check_args has thrown Usage when one is
// absent. The numbers are parsed before ctx.wallet() is called, so a mistyped amount is reported
// first.
json cmd_build_tx(const Args& a, Context& ctx) {
  const auto utxos = option(a, "--utxos"), to = option(a, "--to"), amount = option(a, "--amount");
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  int64_t height = 0;
  if (auto h = option(a, "--height")) height = parse_int(*h, "height");
  const auto coin_type = coin_type_option(a);
  const int64_t units = parse_coins(*amount);

  ZUTWallet& wallet = ctx.wallet();
  plant_utxos(wallet, *utxos);
  // Taken before the build, since building can add a change address; the failure path compares
  // against this count to decide whether the file needs saving.
  const size_t book = wallet.address_count();
  Transaction tx;
  try {
    tx = TxBuilder().build_from_wallet(wallet, *to, units, fee_rate, height, coin_type);
  } catch (...) {
    ctx.save_if_book_changed(book);  // a refused payment may still have made a change address
    throw;
  }
  // The save comes before the result is returned: if it throws, no transaction is printed whose
  // change goes to an address the file does not hold.
  ctx.save();

  const int64_t fee = paid_fee(tx);
  json change = nullptr;
  // Output 0 is the payment and output 1, when there is one, the change. Without a second output,
  // or when its script matches no address of the wallet, change_address stays null.
  if (tx.outputs.size() > 1)
    for (const auto& info : wallet.addresses())
      if (info.script == tx.outputs[1].script) change = info.address;
  return {{"txid", tx.txid()}, {"hex", tx.hex()}, {"fee", fee}, {"change_address", change}};
}

// A name in .required must also stand in .options, or check_args refuses it as unknown before the
// required check can find it. The file is opened locked because the command saves it.
constexpr Command BUILD_TX = {
    .name = "build-tx",
    .args = "FILE --utxos UTXOS.json --to ADDRESS --amount COINS [--fee-rate N] [--coin-type KIND] [--height H]",
    .summary = "Builds and signs a payment offline from listed coins (legacy values as given); saves the file.",
    .example = "build-tx my.zutw --utxos utxos.json --to RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j --amount 1.5",
    .min_args = 1,
    .max_args = 1,
    .options = "--utxos --to --amount --fee-rate --coin-type --height",
    .required = "--utxos --to --amount",
    .wallet = WalletFile::open_locked,
    .run = cmd_build_tx,
};

// ---- Payment links --------------------------------------------------------------------------

// The link is read back before it is printed: what the command writes, it also accepts.
json cmd_uri_make(const Args& a, Context&) {
  // No wallet file is involved, so the address is positional argument 0 here.
  PaymentUri link{a.at(0), std::nullopt, option(a, "--label"), option(a, "--message")};
  if (auto amount = option(a, "--amount")) link.amount = parse_coins(*amount);
  const std::string uri = make_payment_uri(link);
  // Called only for its refusal, and the parsed result is dropped: a link the parser throws on
  // ends the command before it is returned.
  parse_payment_uri(uri);
  return {{"uri", uri}};
}

constexpr Command URI_MAKE = {
    .name = "uri-make",
    .args = "ADDRESS [--amount COINS] [--label L] [--message M]",
    .summary = "A payment link (zut:ADDRESS?amount=...) for the address, as the Receive dialog writes it.",
    .example = "uri-make RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j --amount 0.5 --label \"Coffee shop\"",
    .min_args = 1,
    .max_args = 1,
    .options = "--amount --label --message",
    .run = cmd_uri_make,
};

// All four keys are present in the result; a part the link leaves out goes through or_null, so a
// script can read the keys without testing for them.
json cmd_uri_parse(const Args& a, Context&) {
  const PaymentUri link = parse_payment_uri(a.at(0));
  return {{"address", link.address},
          {"amount", or_null(link.amount)},
          {"label", or_null(link.label)},
          {"message", or_null(link.message)}};
}

constexpr Command URI_PARSE = {
    .name = "uri-parse",
    .args = "URI",
    .summary = "The address, amount (base units), label and message of a payment link, or why it is refused.",
    .example = "uri-parse \"zut:RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j?amount=0.5\"",
    .min_args = 1,
    .max_args = 1,
    .run = cmd_uri_parse,
};

// In the help's order.
constexpr std::array COMMANDS = {BUILD_TX, URI_MAKE, URI_PARSE};
// Checked while compiling, so an entry that breaks the table's rules stops the build instead of
// failing when a user runs it.
static_assert(well_formed(COMMANDS));

}  // namespace

// The span refers to a constexpr array at namespace scope, so it stays valid for the whole run and
// nothing is copied.
std::span<const Command> payment_commands() { return COMMANDS; }

}  // namespace zut::cli
