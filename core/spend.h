// The one way coins leave the wallet: coin selection, MAX, fee figures, building a payment or a
// sweep, and the payment itself (check the spent coins against their own transactions → build
// and sign → save any new key and wait for the write → broadcast). The send dialog, the quantum
// dialog, the bridge and the CLI ask this unit for figures and payments and keep no rules of
// their own, so that what a dialog shows is what is built.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/amount.h"
#include "core/records.h"
#include "core/transaction.h"
#include "core/wallet.h"
#include "core/wallet/selection.h"

namespace zut {

class NetworkManager;
class WalletHistory;

// Keys of one address: (private key, public key).
using KeyPair = std::pair<Bytes, Bytes>;

// ---- Fees and building (pure; any thread) ----------------------------------------------------

// Turns a payment request into a fully signed transaction. Keeps no state between calls.
class TxBuilder {
 public:
  static constexpr int64_t FEE_RATE = 100'000;  // base units per 1,000 bytes
  static constexpr int64_t MIN_FEE = 1'000;
  // Assumed virtual size of one input of each kind, in bytes.
  static int64_t INPUT_VSIZE(AddressKind kind);

  NetworkParams network;

  explicit TxBuilder(const NetworkParams& network = active_network());

  // max(1000, (12 + 150 inputs + 34 outputs) * rate / 1000).
  static int64_t estimate_fee(int64_t n_inputs, int64_t n_outputs, std::optional<int64_t> fee_rate = std::nullopt);
  // As estimate_fee, with each coin's input size by its script kind.
  static int64_t estimate_fee_typed(const std::vector<UTXO>& utxos, int64_t n_outputs,
                                    std::optional<int64_t> fee_rate = std::nullopt);

  // InvalidValue with the refusal texts ("No UTXOs provided", "Amount too small: ...",
  // "Insufficient funds: ...", "No private key for {address}", "Unknown address format: ...").
  Transaction build(const std::vector<UTXO>& utxos, const std::string& to_address, int64_t amount,
                    const std::string& change_address, const std::map<std::string, KeyPair>& privkeys,
                    std::optional<int64_t> fee_rate = std::nullopt) const;
  // Every coin to one output of their total less the fee, no change: the fee is the estimate
  // for exactly these inputs and one output. Refuses (InvalidValue) as check_sweep, and as
  // build for duplicate coins, unknown addresses and missing keys.
  Transaction build_sweep(const std::vector<UTXO>& utxos, const std::string& to_address,
                          const std::map<std::string, KeyPair>& privkeys,
                          std::optional<int64_t> fee_rate = std::nullopt) const;
  // The refusal text of a sweep of these coins, or absent when they cover the fee and dust.
  [[nodiscard]] static std::optional<std::string> check_sweep(const std::vector<UTXO>& utxos,
                                                              std::optional<int64_t> fee_rate = std::nullopt);
  // Selects the wallet's coins (CoinPlan::select), takes a same-kind change address and builds.
  // `amount` in base units. InvalidValue "Invalid amount: more than 21,000,000 ZUT" above the
  // supply, "Insufficient spendable balance: ..." when the coins do not cover the payment; its
  // "available now" is the total of the coins the selection may take (eligible_utxos).
  // Values are taken from the wallet's unspent list as they stand: the spend path checks them
  // first (SpendPath::pay); `build-tx` works offline from coins the user gives.
  Transaction build_from_wallet(ZUTWallet& wallet, const std::string& to_address, int64_t amount,
                                std::optional<int64_t> fee_rate = std::nullopt, int64_t current_height = 0,
                                const std::optional<AddressKind>& coin_type = std::nullopt) const;
  // The first half of build_from_wallet: the coins it spends, with its refusals.
  [[nodiscard]] static std::vector<UTXO> select_from_wallet(const ZUTWallet& wallet, int64_t amount,
                                                            std::optional<int64_t> fee_rate, int64_t current_height,
                                                            const std::optional<AddressKind>& coin_type);
  // The second half: a change address of the first coin's kind, the wallet's keys, build.
  Transaction build_selected(ZUTWallet& wallet, const std::vector<UTXO>& selection, const std::string& to_address,
                             int64_t amount, std::optional<int64_t> fee_rate) const;
};

// The wallet's keys for these coins' addresses; coins of unknown addresses are left out (the
// builder then refuses with "No private key for {address}").
std::map<std::string, KeyPair> wallet_keys(const ZUTWallet& wallet, const std::vector<UTXO>& coins);

// The fee of a transaction of `size` bytes at `fee_rate` (FEE_RATE when absent): at least
// MIN_FEE, never wrapping around.
int64_t fee_for_size(int64_t size, std::optional<int64_t> fee_rate);

// The coins a payment may spend, in the order the selection takes them (the wallet's one rule,
// SpendingOrder: kind, cheapest first, then value, largest first; ties keep the wallet's order),
// with their running totals and fees. The builder, the send dialog's live fee and its MAX all
// choose through this one object.
class CoinPlan {
 public:
  // `candidates`: (spending order of the kind, value) of every eligible coin, in the wallet's
  // order (ZUTWallet::selection_candidates). `kind`: the pay-from choice (absent for any).
  CoinPlan(const std::vector<std::pair<int, int64_t>>& candidates, std::optional<AddressKind> kind,
           std::optional<int64_t> fee_rate);
  // The plan over exactly these coins, taken as eligible.
  static CoinPlan of_coins(const std::vector<UTXO>& coins, std::optional<AddressKind> kind,
                           std::optional<int64_t> fee_rate);
  // The plan over the wallet's coins as they are now.
  static CoinPlan of_wallet(const ZUTWallet& wallet, int64_t current_height, std::optional<AddressKind> kind,
                            std::optional<int64_t> fee_rate);

  struct Selection {
    size_t count = 0;   // the first `count` coins of the plan; 0: nothing covers the payment
    int64_t fee = 0;    // the fee the builder reserves (two outputs over exactly these coins),
                        // or with no coins the fee the last pass tried to cover
    int64_t total = 0;  // their value
  };
  // The builder's coin choice for `amount`: up to six passes, each taking the first coins that
  // cover amount + fee, until the fee stops growing. The selection may still fall short of
  // amount + its own fee after the sixth pass (the builder refuses it then).
  [[nodiscard]] Selection select(int64_t amount) const;
  // Whether the builder pays `amount` from these coins (its selection, dust and funds tests).
  bool accepts(int64_t amount) const;
  // What a payment of `amount` pays in fee: the selection's fee plus change below the dust limit,
  // which goes to the miners; for no amount (0 or less) or one that nothing covers, the fee of
  // one input of the chosen kind (legacy for any) and two outputs.
  int64_t fee_of(int64_t amount) const;
  // The largest amount, at most `cap`, that accepts(); 0 when nothing can be paid.
  int64_t max_amount(int64_t cap) const;
  // Positions in the candidate list of the first `count` coins.
  std::vector<size_t> taken(size_t count) const;

 private:
  SpendingOrder _order;
  std::vector<int64_t> _fee;  // _fee[k]: the two-output fee of the first k + 1 coins
  std::optional<int64_t> _rate;
  int64_t _one_input_fee = 0;
  std::optional<size_t> _covering(int64_t target) const;
};

// What a sweep of coins comes to: their total, its fee (one output), what is left, and why it
// cannot be made (absent when it can). The quantum dialog shows these; build_sweep uses them.
struct SweepPlan {
  int64_t total = 0;
  int64_t fee = 0;
  int64_t keep = 0;
  std::optional<std::string> refusal;
};
SweepPlan sweep_plan(const std::vector<UTXO>& coins, std::optional<int64_t> fee_rate);

// The coins a move to a post-quantum address takes: every confirmed, mature legacy and SegWit
// coin of a wallet address, or only those on exposed addresses, in the wallet's order.
std::vector<UTXO> move_candidates(const ZUTWallet& wallet, int64_t current_height,
                                  const std::unordered_set<std::string>& spent_scripts, bool only_exposed);

// A move that was built: the signed transaction and what the confirmation shows.
struct PqMove {
  Transaction tx;
  std::string destination;
  size_t coins = 0;
  int64_t total = 0;
  int64_t fee = 0;
};

// Sweeps `coins` to a new post-quantum receiving address of the wallet. The refusals of
// TxBuilder::check_sweep come before the address is made; MissingLibrary without ML-DSA-44.
PqMove build_move_to_pq(ZUTWallet& wallet, const std::vector<UTXO>& coins, std::optional<int64_t> fee_rate);

// What a transaction pays in fee: its inputs' values (from each input's record of the coin it
// spends) less its outputs. InvalidValue when an input carries no record.
int64_t paid_fee(const Transaction& tx);

// ---- The payment (loop thread) ---------------------------------------------------------------

// The spent coins as their own transactions tell them. Fetches the transaction of every coin
// (MAX_IN_FLIGHT at a time; those the history fetched and checked this run are not fetched
// again), checks that its bytes hash to the coin's txid, and takes the coin's value and script
// from the output it names. Returns the coins with those values. InvalidValue naming every coin
// that cannot be spent and why ("Cannot spend coin {txid}:{vout}: {reason}"), when its
// transaction cannot be fetched, is another transaction, has no such output, does not pay the
// coin's address, or says another value than the unspent list.
asio::awaitable<std::vector<UTXO>> check_coins(NetworkManager& net, std::vector<UTXO> coins,
                                               const WalletHistory* history);

struct PaymentRequest {
  std::string to_address;
  int64_t amount = 0;  // base units
  std::optional<int64_t> fee_rate;
  std::optional<AddressKind> coin_type;
};

// What the user confirms before a payment or a move leaves: the figures of the built and signed
// transaction, from checked coin values.
struct PaymentReview {
  bool move = false;        // every coin to a new post-quantum address of the wallet
  std::string destination;  // the recipient; empty for a move, whose new key is not on disk yet
  int64_t amount = 0;       // what the recipient gets
  int64_t fee = 0;          // inputs less outputs
  int64_t vsize = 0;        // the size the fee pays for
  int64_t total = 0;        // amount + fee: what leaves the wallet
  size_t inputs = 0;
  std::vector<AddressKind> paying;  // kinds of the coins spent, each once, cheapest first
  std::optional<int64_t> change;    // returned to the wallet, when any
  std::optional<AddressKind> change_kind;
};
// The review of `tx`, whose output `payment_output` pays the recipient and any other output
// returns change. Needs every input's record of the coin it spends.
PaymentReview review_of(const Transaction& tx, size_t payment_output, bool move);

// The user's answer to a review: true sends. Runs on the loop thread and may wait for the user.
using Approval = std::function<asio::awaitable<bool>(const PaymentReview&)>;

// The user declined the review: nothing was saved for it or sent.
struct PaymentCancelled : Error {
  PaymentCancelled() : Error("Payment cancelled: nothing was sent") {}
};

// The broadcast got no answer in time: nobody knows whether the node took the payment.
struct BroadcastUnanswered : TimeoutError {
  using TimeoutError::TimeoutError;
};

// A payment that reached the server.
struct SentPayment {
  std::string txid;         // as the server accepted it, else the local one
  int64_t fee = 0;          // inputs (checked values) less outputs
  std::string destination;  // the recipient; for a move, the new post-quantum address
  size_t inputs = 0;
};

class SpendPath {
 public:
  // Fetches waiting for the server at once, as in a synchronisation.
  static constexpr size_t MAX_IN_FLIGHT = ZUTWallet::SYNC_MAX_IN_FLIGHT;

  // Writes the wallet file and completes once the write has; fails when it did not.
  using SaveStep = std::function<asio::awaitable<void>()>;

  // The save step is fixed for the life of the path: nothing swaps it while a save runs.
  // `history`, when given, lends the transactions it already checked.
  SpendPath(ZUTWallet& wallet, NetworkManager& net, SaveStep save, const WalletHistory* history = nullptr);

  // The caller keeps `request` and `approve` alive until the payment ends.
  // Selects coins, checks them, builds and signs, saves the file when the payment pays a wallet
  // address not yet on disk (a post-quantum change key above all), then broadcasts; once the
  // server took it, the wallet counts it at once (ZUTWallet::apply_sent). Fails with
  // the builder's refusals, the coin checks', the save's or the server's; nothing is broadcast
  // when any step before it fails, and a post-quantum change address it made and could not save
  // is dropped from the wallet again. With `approve`, the signed payment is shown to it before
  // anything is saved or sent; a refusal ends the payment with PaymentCancelled, dropping the new
  // keys it made and handing its change address out again. Runs on the loop thread.
  asio::awaitable<SentPayment> pay(const PaymentRequest& request, const Approval& approve = {});
  // Sweeps exactly `coins` to a new post-quantum address of the wallet: checks them, builds,
  // saves the new key, calls `on_key_saved` with the address, then broadcasts and counts it as
  // pay does. When the save
  // fails the new addresses are dropped from the wallet and nothing is sent. `approve` as for
  // pay. Runs on the loop thread.
  asio::awaitable<SentPayment> move_to_pq(std::vector<UTXO> coins, std::optional<int64_t> fee_rate,
                                          const std::function<void(const std::string&)>& on_key_saved = {},
                                          const Approval& approve = {});

  // Test seam: runs right after a payment is built and signed, before anything is saved. Set it
  // before submitting the payment.
  std::function<void()> _after_build;

 private:
  ZUTWallet& _wallet;
  NetworkManager& _net;
  const SaveStep _save;
  const WalletHistory* const _history;
  asio::awaitable<SentPayment> _broadcast(const Transaction& tx, std::string destination);
};

}  // namespace zut
