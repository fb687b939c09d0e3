// Fee figures, coin selection and building: pure functions over coin lists, shared by the
// payment, the dialogs' live figures and the offline `build-tx`.
#include <algorithm>
#include <limits>
#include <set>

#include "core/spend.h"

namespace zut {

namespace {

// A coin spent twice makes a transaction every node rejects; hex case does not make it another.
void check_distinct(const std::vector<UTXO>& utxos) {
  std::set<std::pair<std::string, uint32_t>> outpoints;
  for (const auto& u : utxos) {
    if (!outpoints.emplace(normalize_txid(u.txid), u.vout).second)
      throw InvalidValue("Coin listed twice: " + u.txid + ":" + std::to_string(u.vout));
  }
}

// Signs input i with the key of utxos[i]'s address, so the inputs must stand in the order of
// `utxos`, as unsigned_spending adds them. Both builders call this after their last output is
// added, because a signature that covers the outputs would not survive a later change to them.
void sign_all(Transaction& tx, const std::vector<UTXO>& utxos, const std::map<std::string, KeyPair>& privkeys) {
  for (size_t i = 0; i < utxos.size(); ++i) {
    const UTXO& u = utxos[i];
    auto keys = privkeys.find(u.address);
    if (keys == privkeys.end()) throw InvalidValue("No private key for " + u.address);
    const auto& [priv, pub] = keys->second;
    // The script, not the address text, decides how a coin is signed. A SegWit signature commits
    // to the coin's value, so a wrong u.value yields one the network rejects; a legacy input is
    // signed over its script instead.
    const AddressKind kind = script_kind(u.script);
    if (kind == AddressKind::p2wpkh)
      tx.sign_input_p2wpkh(i, priv, pub, u.value);
    else if (kind == AddressKind::p2pq)
      tx.sign_input_pq(i, priv, pub, u.value);
    else
      tx.sign_input_p2pkh(i, priv, pub, u.script);
  }
}

Transaction unsigned_spending(const std::vector<UTXO>& utxos) {
  Transaction tx;
  for (const auto& u : utxos) {
    TxInput in(u.txid, u.vout);
    // The input keeps a record of its coin, from which paid_fee and review_of later work out the
    // fee.
    in.utxo = u;
    tx.add_input(std::move(in));
  }
  return tx;
}

}  // namespace

std::map<std::string, KeyPair> wallet_keys(const ZUTWallet& wallet, const std::vector<UTXO>& coins) {
  std::map<std::string, KeyPair> privkeys;
  // Coins that share an address share one entry, so the map can be smaller than the coin list.
  for (const auto& u : coins)
    if (auto info = wallet.get_address_info(u.address)) privkeys[u.address] = {info->privkey, info->pubkey};
  return privkeys;
}

int64_t fee_for_size(int64_t size, std::optional<int64_t> fee_rate) {
  // 128-bit product: a fee multiplier typed by the user must not wrap around.
  __int128 fee = static_cast<__int128>(size) * fee_rate.value_or(TxBuilder::FEE_RATE) / 1000;
  // The clamp must come before the cast, which would otherwise cut the 128-bit value. At a rate of
  // 5,000, 148 bytes come to 740 and are raised to MIN_FEE.
  if (fee > INT64_MAX) fee = INT64_MAX;
  return std::max<int64_t>(TxBuilder::MIN_FEE, static_cast<int64_t>(fee));
}

int64_t TxBuilder::INPUT_VSIZE(AddressKind kind) {
  switch (kind) {
    case AddressKind::p2wpkh: return 68;
    case AddressKind::p2pq: return 975;
    case AddressKind::p2pkh: break;
  }
  // Legacy is also the answer for a value outside the enum. At FEE_RATE a SegWit input adds 6,800
  // to the fee and a post-quantum one 97,500.
  return P2PKH_INPUT_SIZE;
}

TxBuilder::TxBuilder(const NetworkParams& network_) : network(network_) {}

int64_t TxBuilder::estimate_fee(int64_t n_inputs, int64_t n_outputs, std::optional<int64_t> fee_rate) {
  return fee_for_size(TX_OVERHEAD + P2PKH_INPUT_SIZE * n_inputs + P2PKH_OUTPUT_SIZE * n_outputs, fee_rate);
}

int64_t TxBuilder::estimate_fee_typed(const std::vector<UTXO>& utxos, int64_t n_outputs,
                                      std::optional<int64_t> fee_rate) {
  // Each output counts at the legacy size, whatever its address kind. One SegWit coin with two
  // outputs is 12 + 68 + 68 = 148 bytes, a fee of 14,800 at FEE_RATE.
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
  // The fee is reserved for two outputs even if the change output is dropped below, which keeps it
  // equal to the figure CoinPlan holds for the same coins.
  const int64_t fee = estimate_fee_typed(utxos, 2, fee_rate);
  int64_t total = 0;
  for (const auto& u : utxos) total = add_sat(total, u.value);
  // Both are positive here, so their sum fits in 64 unsigned bits.
  const uint64_t need = static_cast<uint64_t>(amount) + static_cast<uint64_t>(fee);
  // A negative total is tested first, since as an unsigned number it would look huge and pass.
  // After this and the supply test, the subtraction for the change can neither overflow nor go
  // below zero.
  if (total < 0 || static_cast<uint64_t>(total) < need)
    throw InvalidValue("Insufficient funds: have " + std::to_string(total) + " sat, need " + std::to_string(need) +
                       " sat (amount=" + std::to_string(amount) + " + fee=" + std::to_string(fee) + ")");
  if (total > MAX_MONEY) throw InvalidValue("Invalid coins: more than 21,000,000 ZUT");
  const int64_t change = total - amount - fee;

  Transaction tx = unsigned_spending(utxos);
  tx.add_output(TxOutput::to_address(amount, to_address, network));
  // Change under the dust limit gets no output and goes to the miners. One SegWit coin of
  // 1,000,000 paying 980,000 reserves 14,800 and leaves 5,200; if that is dust, the fee really
  // paid is 20,000.
  if (change >= DUST_THRESHOLD) tx.add_output(TxOutput::to_address(change, change_address, network));
  sign_all(tx, utxos, privkeys);
  return tx;
}

SweepPlan sweep_plan(const std::vector<UTXO>& coins, std::optional<int64_t> fee_rate) {
  SweepPlan plan;
  // Computed before the empty check, so a plan without coins still shows a fee. Two legacy coins
  // of 50,000 take 12 + 34 + 300 = 346 bytes, a fee of 34,600, and keep 65,400.
  plan.fee = TxBuilder::estimate_fee_typed(coins, 1, fee_rate);
  if (coins.empty()) {
    plan.refusal = "No coins to move";
    return plan;
  }
  // Summed in 128 bits so that absurd coin values cannot wrap. The dust and supply tests below use
  // this exact sum; only the figure for display is cut to 64 bits.
  __int128 total = 0;
  for (const auto& u : coins) {
    if (u.value < 0) {
      plan.refusal = "Invalid coin value: " + u.txid + ":" + std::to_string(u.vout);
      return plan;
    }
    total += u.value;
  }
  plan.total = static_cast<int64_t>(std::min<__int128>(total, INT64_MAX));
  plan.keep = std::max<int64_t>(0, add_sat(plan.total, -plan.fee));
  if (total - plan.fee < DUST_THRESHOLD)
    plan.refusal = "Cannot move " + coins_text(plan.total) + " ZUT: after the fee of " + coins_text(plan.fee) +
                   " ZUT less than the dust limit of " + coins_text(DUST_THRESHOLD, 2) + " ZUT would remain";
  else if (total > MAX_MONEY)
    plan.refusal = "Invalid coins: more than 21,000,000 ZUT";
  return plan;
}

std::optional<std::string> TxBuilder::check_sweep(const std::vector<UTXO>& utxos, std::optional<int64_t> fee_rate) {
  return sweep_plan(utxos, fee_rate).refusal;
}

Transaction TxBuilder::build_sweep(const std::vector<UTXO>& utxos, const std::string& to_address,
                                   const std::map<std::string, KeyPair>& privkeys,
                                   std::optional<int64_t> fee_rate) const {
  const SweepPlan plan = sweep_plan(utxos, fee_rate);
  if (plan.refusal) throw InvalidValue(*plan.refusal);
  // A coin listed twice has been counted twice in the plan, so this must throw before plan.keep
  // becomes an output.
  check_distinct(utxos);
  Transaction tx = unsigned_spending(utxos);
  tx.add_output(TxOutput::to_address(plan.keep, to_address, network));
  sign_all(tx, utxos, privkeys);
  return tx;
}

// ---- Coin selection --------------------------------------------------------------------------

CoinPlan::CoinPlan(const std::vector<std::pair<int, int64_t>>& candidates, std::optional<AddressKind> kind,
                   std::optional<int64_t> fee_rate)
    : _order(candidates), _rate(fee_rate) {
  // Fills _fee with running figures, so select can look up the fee of any prefix without adding up
  // sizes again. Two SegWit coins give 148 and 216 bytes, hence 14,800 and 21,600 at FEE_RATE.
  _fee.reserve(_order.size());
  int64_t size = TX_OVERHEAD + 2 * P2PKH_OUTPUT_SIZE;
  for (size_t k = 0; k < _order.size(); ++k) {
    // Relies on the spending order of a kind being its AddressKind number, as of_coins passes it;
    // the clamp keeps any other number within the enum.
    const auto coin_kind = static_cast<AddressKind>(std::clamp(_order[k].order, 0, 2));
    size = add_sat(size, TxBuilder::INPUT_VSIZE(coin_kind));
    _fee.push_back(fee_for_size(size, _rate));
  }
  _one_input_fee = fee_for_size(
      TX_OVERHEAD + TxBuilder::INPUT_VSIZE(kind.value_or(AddressKind::p2pkh)) + 2 * P2PKH_OUTPUT_SIZE, _rate);
}

CoinPlan CoinPlan::of_coins(const std::vector<UTXO>& coins, std::optional<AddressKind> kind,
                            std::optional<int64_t> fee_rate) {
  std::vector<std::pair<int, int64_t>> brief;
  brief.reserve(coins.size());
  // Nothing is filtered by `kind` here: it only sets the one-input fee, so the caller passes coins
  // already limited to that kind. Their order is kept, because taken() returns positions in this
  // list.
  for (const auto& u : coins) brief.emplace_back(static_cast<int>(script_kind(u.script)), u.value);
  return CoinPlan(brief, kind, fee_rate);
}

CoinPlan CoinPlan::of_wallet(const ZUTWallet& wallet, int64_t current_height, std::optional<AddressKind> kind,
                             std::optional<int64_t> fee_rate) {
  return CoinPlan(wallet.selection_candidates(current_height, kind), kind, fee_rate);
}

// The last coin of the first prefix whose total reaches target: the wallet's selection for
// amount + fee.
std::optional<size_t> CoinPlan::_covering(int64_t target) const {
  // A count of 0 means that even all the coins together fall short of the target.
  const size_t count = _order.covering(target);
  if (count == 0) return std::nullopt;
  return count - 1;
}

CoinPlan::Selection CoinPlan::select(int64_t amount) const {
  // The first guess is one legacy input, 23,000 at FEE_RATE. Paying 80,000 from three SegWit coins
  // of 50,000 first seeks 103,000 and takes all three; their fee of 28,400 is higher, so a second
  // pass seeks 108,400, takes the same three and stops.
  int64_t fee = TxBuilder::estimate_fee(1, 2, _rate);
  std::optional<size_t> k;
  for (int pass = 0; pass < 6; ++pass) {
    k = _covering(add_sat(amount, fee));
    if (!k) return Selection{0, fee, 0};
    // When the fee did not grow, the coins just chosen covered amount plus a fee at least as high,
    // so they cover the new one too.
    const bool grew = _fee[*k] > fee;
    fee = _fee[*k];
    if (!grew) break;
  }
  return Selection{*k + 1, fee, _order.total(*k)};
}

bool CoinPlan::accepts(int64_t amount) const {
  if (amount < DUST_THRESHOLD || amount > MAX_MONEY) return false;
  const Selection s = select(amount);
  // The total is compared again because a selection that ended on the sixth pass with a growing
  // fee may not cover it.
  return s.count && s.total >= add_sat(amount, s.fee);
}

int64_t CoinPlan::fee_of(int64_t amount) const {
  if (amount <= 0) return _one_input_fee;
  const Selection s = select(amount);
  if (!s.count) return _one_input_fee;
  // Negative when the sixth pass left the coins short; the plain fee is returned then.
  const int64_t change = add_sat(s.total, -add_sat(amount, s.fee));
  if (change >= 0 && change < DUST_THRESHOLD) return s.fee + change;
  return s.fee;
}

int64_t CoinPlan::max_amount(int64_t cap) const {
  if (_order.empty()) return 0;
  const int64_t top = std::min({cap, _order.total(_order.size() - 1), MAX_MONEY});
  if (top < DUST_THRESHOLD) return 0;

  // Payable amounts form one range from the dust limit up, except where the builder's six
  // passes run out; a bisection finds the range's end ...
  int64_t best = 0;
  if (accepts(top)) {
    best = top;
  } else if (accepts(DUST_THRESHOLD)) {
    int64_t lo = DUST_THRESHOLD, hi = top;  // lo accepted, hi refused
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (accepts(mid) ? lo : hi) = mid;
    }
    best = lo;
  }
  // ... and the amounts at which some prefix exactly pays itself catch what lies beyond a gap.
  std::vector<int64_t> ends;
  // The first pass must cover this guess as well, so a lone SegWit coin of 100,000 pays at most
  // 77,000 at FEE_RATE, not the 85,200 its own fee would leave. Hence both ends are tried for each
  // prefix.
  const int64_t first_guess = TxBuilder::estimate_fee(1, 2, _rate);
  for (size_t k = 0; k < _order.size(); ++k)
    for (int64_t end : {_order.total(k) - _fee[k], _order.total(k) - first_guess})
      if (end > best) ends.push_back(std::min(end, top));
  // Highest first, so the first accepted end is the answer. Cutting to `top` can produce equal
  // values, which unique removes only once they are sorted.
  std::sort(ends.begin(), ends.end(), std::greater<>());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  for (int64_t end : ends) {
    if (end <= best) break;
    if (accepts(end)) return end;
  }
  return best;
}

std::vector<size_t> CoinPlan::taken(size_t count) const {
  std::vector<size_t> out;
  out.reserve(std::min(count, _order.size()));
  // The index is the coin's position in the list given to the constructor, not its place in the
  // spending order.
  for (size_t i = 0; i < count && i < _order.size(); ++i) out.push_back(_order[i].index);
  return out;
}

std::vector<UTXO> TxBuilder::select_from_wallet(const ZUTWallet& wallet, int64_t amount,
                                                std::optional<int64_t> fee_rate, int64_t current_height,
                                                const std::optional<AddressKind>& coin_type) {
  if (amount > MAX_MONEY) throw InvalidValue("Invalid amount: more than 21,000,000 ZUT");
  // One copy of the eligible coins serves both the plan and the coins it names.
  const std::vector<UTXO> eligible = wallet.eligible_utxos(current_height, coin_type);
  // The plan must be built from this same vector, since the positions it returns index `eligible`
  // below.
  const CoinPlan plan = CoinPlan::of_coins(eligible, coin_type, fee_rate);
  const auto chosen = plan.select(amount);
  if (!chosen.count) {
    // What this selection could take: no coin a pending payment spent, none of another kind.
    int64_t available = 0;
    for (const auto& u : eligible) available = add_sat(available, std::max<int64_t>(0, u.value));
    // A height of 0, the default, leaves out the note about maturing rewards.
    const int64_t maturing = current_height ? wallet.balance_immature(current_height) : 0;
    std::string text = "Insufficient spendable balance: need " + coins_text(add_sat(amount, chosen.fee)) +
                       " ZUT (incl. fee), available now " + coins_text(available) + " ZUT.";
    if (maturing > 0)
      text += " " + coins_text(maturing) + " ZUT are freshly mined rewards still maturing — try again in a few blocks.";
    throw InvalidValue(text);
  }
  std::vector<UTXO> selection;
  for (size_t i : plan.taken(chosen.count)) selection.push_back(eligible[i]);
  return selection;
}

Transaction TxBuilder::build_selected(ZUTWallet& wallet, const std::vector<UTXO>& selection,
                                      const std::string& to_address, int64_t amount,
                                      std::optional<int64_t> fee_rate) const {
  // Must precede front(), which is undefined on an empty vector.
  if (selection.empty()) throw InvalidValue("No UTXOs provided");
  // Selected coins come cheapest kind first, so a mixed payment gets change of its cheapest kind.
  // This call can add a new key to the wallet, which has to be saved before the transaction is
  // broadcast.
  const std::string change_address = wallet.get_change_address(ZUTWallet::utxo_type(selection.front()));
  return build(selection, to_address, amount, change_address, wallet_keys(wallet, selection), fee_rate);
}

Transaction TxBuilder::build_from_wallet(ZUTWallet& wallet, const std::string& to_address, int64_t amount,
                                         std::optional<int64_t> fee_rate, int64_t current_height,
                                         const std::optional<AddressKind>& coin_type) const {
  // An address of another network (or none) is the reason, whatever the coins.
  payment_script(to_address, network);
  // The selection is an argument, so its refusal is thrown before build_selected asks the wallet
  // for a change address.
  return build_selected(wallet, select_from_wallet(wallet, amount, fee_rate, current_height, coin_type), to_address,
                        amount, fee_rate);
}

}  // namespace zut
