/*
 * Builds and signs transactions from coins, works out fees from estimated sizes, and converts
 * amounts to and from text. A payment goes through build_from_wallet, which picks coins and
 * collects their keys, then build, which prices the coins by script kind, adds the outputs and
 * signs; build_sweep instead puts all given coins into one output. In both, signing comes last,
 * because the signatures cover the inputs and outputs already added. Bad input ends in
 * InvalidValue, except that check_sweep returns its refusal as text and parse_coins_text returns
 * nothing.
 */
#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <set>

#include "core/transaction.h"
#include "core/wallet.h"

namespace zut {

namespace {

// The rate is per 1000 size units and the division truncates: size 148 at rate 10000 gives 1480.
// Zero or negative results are lifted to MIN_FEE.
int64_t fee_for_size(int64_t size, std::optional<int64_t> fee_rate) {
  // 128-bit product: a fee multiplier typed by the user must not wrap around.
  __int128 fee = static_cast<__int128>(size) * fee_rate.value_or(TxBuilder::FEE_RATE) / 1000;
  // Clamped before the cast back to 64 bits, which would otherwise drop the high bits.
  if (fee > INT64_MAX) fee = INT64_MAX;
  return std::max<int64_t>(TxBuilder::MIN_FEE, static_cast<int64_t>(fee));
}

// A coin spent twice makes a transaction every node rejects; hex case does not make it another.
void check_distinct(const std::vector<UTXO>& utxos) {
  // The key is txid and output index together, so two outputs of one transaction remain distinct
  // coins.
  std::set<std::pair<std::string, uint32_t>> outpoints;
  for (const auto& u : utxos) {
    std::string txid = u.txid;
    std::transform(txid.begin(), txid.end(), txid.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!outpoints.emplace(std::move(txid), u.vout).second)
      throw InvalidValue("Coin listed twice: " + u.txid + ":" + std::to_string(u.vout));
  }
}

// Relies on input i of tx spending utxos[i], so callers add inputs in list order. Add nothing to
// tx afterwards: the signatures would no longer match.
void sign_all(Transaction& tx, const std::vector<UTXO>& utxos, const std::map<std::string, KeyPair>& privkeys) {
  for (size_t i = 0; i < utxos.size(); ++i) {
    const UTXO& u = utxos[i];
    auto keys = privkeys.find(u.address);
    if (keys == privkeys.end()) throw InvalidValue("No private key for " + u.address);
    const auto& [priv, pub] = keys->second;
    // The script picks the signing scheme. The witness kinds are given the coin's value, while the
    // fallback takes its script and treats every other kind as legacy.
    const std::string kind = script_kind(u.script);
    if (kind == "p2wpkh")
      tx.sign_input_p2wpkh(i, priv, pub, u.value);
    else if (kind == "p2pq")
      tx.sign_input_pq(i, priv, pub, u.value);
    else
      tx.sign_input_p2pkh(i, priv, pub, u.script);
  }
}

}  // namespace

std::optional<double> parse_coins_text(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Accepts "5", "5." and ".5", but not an empty string, a lone dot, a sign, an exponent or a
  // ninth decimal. In "1.2.3" the second dot lands in the fraction and fails the digit test.
  if (whole.size() + frac.size() == 0 || frac.size() > 8 || !digits(whole) || !digits(frac)) return std::nullopt;
  // from_chars ignores the locale, which the GUI sets from the environment.
  double value = 0;
  // A digit string too large for a double sets ec and is refused too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Truncates, never rounds: 199999999 with two decimals gives "1.99".
std::string coins_text(int64_t amount, int decimals) {
  decimals = std::clamp(decimals, 0, 8);
  const bool negative = amount < 0;
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit in int64_t.
  const uint64_t mag = negative ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string out = (negative ? "-" : "") + std::to_string(mag / COIN);
  if (decimals > 0) {
    // All eight digits of the fraction, truncated to the ones shown.
    std::string frac = std::to_string(mag % COIN + COIN).substr(1);
    out += "." + frac.substr(0, static_cast<size_t>(decimals));
  }
  return out;
}

// Unrecognised kinds count as legacy inputs.
int64_t TxBuilder::INPUT_VSIZE(const std::string& addr_type) {
  if (addr_type == "p2wpkh") return 68;
  if (addr_type == "p2pq") return 975;
  return 150;
}

TxBuilder::TxBuilder(const NetworkParams& network_) : network(network_) {}

// Prices every input as legacy, for use before the coins are known: one input and two outputs make
// 12 + 150 + 68 = 230.
int64_t TxBuilder::estimate_fee(int64_t n_inputs, int64_t n_outputs, std::optional<int64_t> fee_rate) {
  return fee_for_size(TX_OVERHEAD + P2PKH_INPUT_SIZE * n_inputs + P2PKH_OUTPUT_SIZE * n_outputs, fee_rate);
}

// Sizes each input by its own script: one p2pq coin and two outputs make 12 + 68 + 975 = 1055.
int64_t TxBuilder::estimate_fee_typed(const std::vector<UTXO>& utxos, int64_t n_outputs, std::optional<int64_t> fee_rate) {
  int64_t size = TX_OVERHEAD + P2PKH_OUTPUT_SIZE * n_outputs;
  for (const auto& u : utxos) size += INPUT_VSIZE(script_kind(u.script));
  return fee_for_size(size, fee_rate);
}

Transaction TxBuilder::build(const std::vector<UTXO>& utxos, const std::string& to_address, int64_t amount,
                             const std::string& change_address, const std::map<std::string, KeyPair>& privkeys,
                             std::optional<int64_t> fee_rate) const {
  if (utxos.empty()) throw InvalidValue("No UTXOs provided");
  check_distinct(utxos);
  if (amount < DUST_THRESHOLD)
    throw InvalidValue("Amount too small: network minimum is " + coins_text(DUST_THRESHOLD, 2) + " ZUT (dust limit)");
  // Two outputs are priced even if the change is later dropped.
  const int64_t fee = estimate_fee_typed(utxos, 2, fee_rate);
  int64_t total = 0;
  for (const auto& u : utxos) total += u.value;
  // Both are positive here, so their sum fits in 64 unsigned bits.
  const uint64_t need = static_cast<uint64_t>(amount) + static_cast<uint64_t>(fee);
  // The sign is tested first, since a negative total cast to unsigned would look like a huge
  // balance.
  if (total < 0 || static_cast<uint64_t>(total) < need)
    throw InvalidValue("Insufficient funds: have " + std::to_string(total) + " sat, need " + std::to_string(need) +
                       " sat (amount=" + std::to_string(amount) + " + fee=" + std::to_string(fee) + ")");
  const int64_t change = total - amount - fee;

  Transaction tx;
  for (const auto& u : utxos) {
    TxInput in(u.txid, u.vout);
    // This copy is what paid_fee reads and what sign_input_pq needs to check the key.
    in.utxo = u;
    tx.add_input(std::move(in));
  }
  tx.add_output(TxOutput::to_address(amount, to_address, network));
  // Change below the dust limit gets no output, so it adds to the fee actually paid.
  if (change >= DUST_THRESHOLD) tx.add_output(TxOutput::to_address(change, change_address, network));

  sign_all(tx, utxos, privkeys);
  return tx;
}

std::optional<std::string> TxBuilder::check_sweep(const std::vector<UTXO>& utxos, std::optional<int64_t> fee_rate) {
  if (utxos.empty()) return "No coins to move";
  const int64_t fee = estimate_fee_typed(utxos, 1, fee_rate);
  // Summed in 128 bits so that the limit checks see the true total.
  __int128 total = 0;
  for (const auto& u : utxos) {
    if (u.value < 0) return "Invalid coin value: " + u.txid + ":" + std::to_string(u.vout);
    total += u.value;
  }
  if (total - fee < DUST_THRESHOLD)
    return "Cannot move " + coins_text(static_cast<int64_t>(total)) + " ZUT: after the fee of " +
           coins_text(fee) + " ZUT less than the dust limit of " + coins_text(DUST_THRESHOLD, 2) + " ZUT would remain";
  if (total > MAX_MONEY) return "Invalid coins: more than 21,000,000 ZUT";
  return std::nullopt;
}

Transaction TxBuilder::build_sweep(const std::vector<UTXO>& utxos, const std::string& to_address,
                                   const std::map<std::string, KeyPair>& privkeys,
                                   std::optional<int64_t> fee_rate) const {
  // Must precede the 64-bit sum below: it rejects negative values and totals above MAX_MONEY, so
  // that sum fits.
  if (auto refusal = check_sweep(utxos, fee_rate)) throw InvalidValue(*refusal);
  check_distinct(utxos);
  int64_t total = 0;
  for (const auto& u : utxos) total += u.value;
  Transaction tx;
  for (const auto& u : utxos) {
    TxInput in(u.txid, u.vout);
    in.utxo = u;
    tx.add_input(std::move(in));
  }
  // Uses the same one-output fee as check_sweep, so the amount left is at least the dust limit.
  tx.add_output(TxOutput::to_address(total - estimate_fee_typed(utxos, 1, fee_rate), to_address, network));
  sign_all(tx, utxos, privkeys);
  return tx;
}

Transaction TxBuilder::build_from_wallet(ZUTWallet& wallet, const std::string& to_address, double amount_coins,
                                         std::optional<int64_t> fee_rate, int64_t current_height,
                                         const std::optional<std::string>& coin_type) const {
  // The product in double precision, rounded half to even (the default rounding mode).
  const double units = amount_coins * static_cast<double>(COIN);
  if (!std::isfinite(units)) throw InvalidValue("Invalid amount");
  if (units > static_cast<double>(MAX_MONEY)) throw InvalidValue("Invalid amount: more than 21,000,000 ZUT");
  // The lower clamp keeps a huge negative amount within the range of the cast.
  const int64_t amount = static_cast<int64_t>(std::nearbyint(std::max(units, -static_cast<double>(MAX_MONEY))));

  int64_t fee = estimate_fee(1, 2, fee_rate);
  std::vector<UTXO> selection;
  // More coins raise the fee, which may require more coins. Starting from size 230, two legacy
  // coins measure 380, so selection runs again with the higher fee; one p2wpkh coin measures 148
  // and ends the loop. If six passes do not settle it, build still checks the total against the
  // final fee.
  for (int pass = 0; pass < 6; ++pass) {
    selection = wallet.get_utxos_for_amount(amount, fee, current_height, coin_type);
    if (selection.empty()) break;
    const int64_t new_fee = estimate_fee_typed(selection, 2, fee_rate);
    const bool grew = new_fee > fee;
    fee = new_fee;
    if (!grew) break;
  }

  if (selection.empty()) {
    // Height 0 counts as unknown: the confirmed balance is shown and maturing rewards are not
    // mentioned.
    const int64_t available = current_height ? wallet.balance_spendable(current_height) : wallet.balance_confirmed();
    const int64_t maturing = current_height ? wallet.balance_immature(current_height) : 0;
    std::string text = "Insufficient spendable balance: need " + coins_text(amount + fee) +
                       " ZUT (incl. fee), available now " + coins_text(available) + " ZUT.";
    if (maturing > 0)
      text += " " + coins_text(maturing) + " ZUT are freshly mined rewards still maturing — try again in a few blocks.";
    throw InvalidValue(text);
  }

  // The change follows the type of the first selected coin; front() needs the empty case handled
  // above.
  const std::string change_address = wallet.get_change_address(ZUTWallet::utxo_type(selection.front()));
  std::map<std::string, KeyPair> privkeys;
  for (const auto& u : selection)
    if (auto info = wallet.get_address_info(u.address)) privkeys[u.address] = {info->privkey, info->pubkey};
  // A coin whose address had no info has no entry in privkeys, so sign_all refuses the whole
  // payment.
  return build(selection, to_address, amount, change_address, privkeys, fee_rate);
}

}  // namespace zut
