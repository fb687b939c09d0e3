// The payment from request to broadcast. A legacy signature does not cover the value of the coin
// it spends, so a server that lies about a value could make the wallet pay it as fee: every value
// that goes into a signature or a fee shown comes from the coin's own transaction, fetched and
// checked against its txid here.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/network.h"
#include "core/spend.h"
#include "core/wallet/history.h"

namespace zut {

namespace {

std::string script_key(const Bytes& script) { return std::string(script.begin(), script.end()); }

std::string outpoint(const UTXO& u) { return u.txid + ":" + std::to_string(u.vout); }

// The post-quantum addresses a payment makes (change, a move's destination, a first batch): a
// key that never reached the disk is dropped on every way out before the broadcast, as nobody
// has seen it and no later save should write it. The change address is handed out again.
class NewKeys {
 public:
  explicit NewKeys(ZUTWallet& wallet) : _wallet(wallet), _before(unsaved()) {}
  ~NewKeys() {
    if (_kept) return;
    try {
      _wallet.discard_unsaved(_made ? *_made : made_since_start());
      for (const auto& script : _outputs) _wallet.release_change(script);
    } catch (...) {
      // Left unsaved: shown nowhere, and the next good save keeps them harmlessly.
    }
  }
  NewKeys(const NewKeys&) = delete;
  NewKeys& operator=(const NewKeys&) = delete;

  // Called once the transaction is built: these are the payment's, whatever is made later.
  const std::vector<std::string>& built(const Transaction& tx) {
    for (const auto& o : tx.outputs) _outputs.push_back(o.script);
    return *(_made = made_since_start());
  }
  void keep() { _kept = true; }

 private:
  std::set<std::string> unsaved() const {
    const auto list = _wallet.unsaved_addresses(AddressKind::p2pq);
    return {list.begin(), list.end()};
  }
  std::vector<std::string> made_since_start() const {
    std::vector<std::string> made;
    for (auto& a : _wallet.unsaved_addresses(AddressKind::p2pq))
      if (!_before.count(a)) made.push_back(std::move(a));
    return made;
  }

  ZUTWallet& _wallet;
  const std::set<std::string> _before;
  std::optional<std::vector<std::string>> _made;
  std::vector<Bytes> _outputs;
  bool _kept = false;
};

// An address the payment made and pays must be on disk once the save is done: one dropped
// meanwhile (another save of the same file failed) was left out of the write.
void require_on_disk(const ZUTWallet& wallet, const std::vector<std::string>& made, const Transaction& tx) {
  for (const auto& a : made) {
    const Bytes script = address_to_script(a, wallet.network);
    const bool paid = std::any_of(tx.outputs.begin(), tx.outputs.end(),
                                  [&](const TxOutput& o) { return o.script == script; });
    if (paid && !wallet.is_on_disk(a))
      throw Error("Could not save the wallet file: the payment's new address is not in it; nothing was sent");
  }
}

// A refusal names at most this many coins, then how many more there are.
constexpr size_t NAMED_COINS = 5;

// What the workers of one check share; held by each, so it outlives them all.
struct Fetches {
  explicit Fetches(const asio::any_io_executor& ex) : all_done(ex) {}
  std::vector<std::string> txids;
  size_t next = 0;
  size_t running = 0;
  std::map<std::string, HistoryTx> found;
  std::map<std::string, std::string> failed;  // txid → why
  asio::steady_timer all_done;                // cancelled by the last worker to finish
};

}  // namespace

PaymentReview review_of(const Transaction& tx, size_t payment_output, bool move) {
  PaymentReview review;
  review.move = move;
  review.fee = paid_fee(tx);
  review.vsize = tx.vsize();
  review.inputs = tx.inputs.size();
  for (const auto& kind : {AddressKind::p2pkh, AddressKind::p2wpkh, AddressKind::p2pq})
    if (std::any_of(tx.inputs.begin(), tx.inputs.end(),
                    [&](const TxInput& i) { return i.utxo && script_kind(i.utxo->script) == kind; }))
      review.paying.push_back(kind);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    const TxOutput& o = tx.outputs[i];
    if (i == payment_output) {
      review.amount = o.value;
    } else {
      review.change = add_sat(review.change.value_or(0), o.value);
      review.change_kind = script_kind(o.script);
    }
  }
  review.total = add_sat(review.amount, review.fee);
  return review;
}

int64_t paid_fee(const Transaction& tx) {
  int64_t in = 0, out = 0;
  for (const auto& i : tx.inputs) {
    if (!i.utxo) throw InvalidValue("The value of input " + i.txid + ":" + std::to_string(i.vout) + " is not known");
    in = add_sat(in, i.utxo->value);
  }
  for (const auto& o : tx.outputs) out = add_sat(out, o.value);
  return add_sat(in, -out);
}

std::vector<UTXO> move_candidates(const ZUTWallet& wallet, int64_t current_height,
                                  const std::unordered_set<std::string>& spent_scripts, bool only_exposed) {
  std::vector<UTXO> out;
  // With no tip the maturity of a reward is unknown: leave rewards for a later move.
  for (auto& u : wallet.eligible_utxos(current_height)) {
    if (u.script.empty() || (u.is_coinbase && current_height <= 0)) continue;
    if (script_kind(u.script) == AddressKind::p2pq) continue;
    if (only_exposed && !spent_scripts.count(script_key(u.script))) continue;
    out.push_back(std::move(u));
  }
  return out;
}

PqMove build_move_to_pq(ZUTWallet& wallet, const std::vector<UTXO>& coins, std::optional<int64_t> fee_rate) {
  const SweepPlan plan = sweep_plan(coins, fee_rate);
  if (plan.refusal) throw InvalidValue(*plan.refusal);
  PqMove move;
  move.destination = wallet.new_address(AddressKind::p2pq, false);
  move.tx = TxBuilder(wallet.network).build_sweep(coins, move.destination, wallet_keys(wallet, coins), fee_rate);
  move.coins = coins.size();
  move.total = plan.total;
  move.fee = paid_fee(move.tx);
  return move;
}

// Beware: runs on the loop thread.
asio::awaitable<std::vector<UTXO>> check_coins(NetworkManager& net, std::vector<UTXO> coins,
                                               const WalletHistory* history) {
  auto ex = co_await asio::this_coro::executor;
  auto fetches = std::make_shared<Fetches>(ex);
  for (const auto& u : coins) {
    const std::string txid = normalize_txid(u.txid);
    if (fetches->found.count(txid) || std::count(fetches->txids.begin(), fetches->txids.end(), txid)) continue;
    if (history)
      if (auto known = history->checked_tx(txid)) {
        fetches->found.emplace(txid, std::move(*known));
        continue;
      }
    fetches->txids.push_back(txid);
  }

  // Beware: runs on the loop thread.
  auto worker = [&net, fetches]() -> asio::awaitable<void> {
    while (fetches->next < fetches->txids.size()) {
      const std::string txid = fetches->txids[fetches->next++];
      try {
        const std::string hex = co_await net.get_transaction_hex(txid);
        fetches->found.emplace(txid, parse_history_tx(txid, hex));
      } catch (const BadReply&) {
        fetches->failed.emplace(txid, "the server's reply is not a transaction");
      } catch (const std::exception& e) {
        fetches->failed.emplace(txid, e.what());
      }
    }
  };
  if (!fetches->txids.empty()) {
    const size_t workers = std::min(SpendPath::MAX_IN_FLIGHT, fetches->txids.size());
    fetches->running = workers;
    fetches->all_done.expires_at(asio::steady_timer::time_point::max());
    for (size_t i = 0; i < workers; ++i)
      asio::co_spawn(ex, worker(), [fetches](std::exception_ptr) {
        if (--fetches->running == 0) fetches->all_done.cancel();
      });
    co_await fetches->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  std::vector<std::string> refusals;
  for (auto& u : coins) {
    const std::string txid = normalize_txid(u.txid);
    std::string why;
    if (auto f = fetches->failed.find(txid); f != fetches->failed.end()) {
      why = f->second == ANOTHER_TRANSACTION ? f->second
                                             : "its transaction could not be fetched or read (" + f->second + ")";
    } else {
      const HistoryTx& tx = fetches->found.at(txid);
      if (u.vout >= tx.outputs.size()) {
        why = "its transaction has no output " + std::to_string(u.vout);
      } else {
        const auto& [value, script] = tx.outputs[u.vout];
        if (!u.script.empty() && script != u.script)
          why = "its transaction does not pay " + (u.address.empty() ? std::string("this wallet") : u.address);
        else if (value != u.value)
          why = "its transaction says " + coins_text(value) + " ZUT, the server listed " + coins_text(u.value) + " ZUT";
        else
          u.script = script;
      }
    }
    if (!why.empty()) refusals.push_back("Cannot spend coin " + outpoint(u) + ": " + why);
  }
  if (!refusals.empty()) {
    std::string text;
    for (size_t i = 0; i < refusals.size() && i < NAMED_COINS; ++i) text += (i ? "; " : "") + refusals[i];
    if (refusals.size() > NAMED_COINS) text += "; and " + std::to_string(refusals.size() - NAMED_COINS) + " more";
    throw InvalidValue(text);
  }
  co_return coins;
}

SpendPath::SpendPath(ZUTWallet& wallet, NetworkManager& net, SaveStep save, const WalletHistory* history)
    : _wallet(wallet), _net(net), _save(std::move(save)), _history(history) {}

// Beware: runs on the loop thread.
asio::awaitable<SentPayment> SpendPath::pay(const PaymentRequest& request, const Approval& approve) {
  TxBuilder builder(_wallet.network);
  // An address of another network (or none) is the reason, whatever the coins, and asks the
  // server nothing.
  payment_script(request.to_address, _wallet.network);
  // The coins the builder takes, checked before anything is made or signed.
  std::vector<UTXO> selection = TxBuilder::select_from_wallet(_wallet, request.amount, request.fee_rate,
                                                              _net.height.load(), request.coin_type);
  selection = co_await check_coins(_net, std::move(selection), _history);
  NewKeys keys(_wallet);
  const Transaction tx = builder.build_selected(_wallet, selection, request.to_address, request.amount,
                                                request.fee_rate);
  const auto& made = keys.built(tx);
  if (_after_build) _after_build();
  if (approve) {
    PaymentReview review = review_of(tx, 0, false);
    review.destination = request.to_address;
    if (!co_await approve(review)) throw PaymentCancelled();
  }
  // Every wallet address the payment pays must be on disk before coins can reach it: a
  // post-quantum key cannot be recovered from the phrase.
  std::vector<Bytes> scripts;
  for (const auto& o : tx.outputs) scripts.push_back(o.script);
  if (_wallet.pays_address_not_on_disk(scripts)) co_await _save();
  require_on_disk(_wallet, made, tx);
  keys.keep();
  std::string destination = request.to_address;
  co_return co_await _broadcast(tx, std::move(destination));
}

// Beware: runs on the loop thread.
asio::awaitable<SentPayment> SpendPath::move_to_pq(std::vector<UTXO> coins, std::optional<int64_t> fee_rate,
                                                   const std::function<void(const std::string&)>& on_key_saved,
                                                   const Approval& approve) {
  if (auto refusal = TxBuilder::check_sweep(coins, fee_rate)) throw InvalidValue(*refusal);
  coins = co_await check_coins(_net, std::move(coins), _history);
  NewKeys keys(_wallet);
  const PqMove move = build_move_to_pq(_wallet, coins, fee_rate);
  const auto& made = keys.built(move.tx);
  if (_after_build) _after_build();
  if (approve && !co_await approve(review_of(move.tx, 0, true))) throw PaymentCancelled();
  // The new key cannot be recovered from the phrase: no coin goes to it before the file holds
  // it, and a failed write sends nothing.
  co_await _save();
  require_on_disk(_wallet, made, move.tx);
  keys.keep();
  if (on_key_saved) on_key_saved(move.destination);
  std::string destination = move.destination;
  co_return co_await _broadcast(move.tx, std::move(destination));
}

// Beware: runs on the loop thread.
asio::awaitable<SentPayment> SpendPath::_broadcast(const Transaction& tx, std::string destination) {
  SentPayment sent;
  sent.fee = paid_fee(tx);
  sent.inputs = tx.inputs.size();
  sent.destination = std::move(destination);
  const std::string local_txid = tx.txid();
  std::optional<Json> result;
  try {
    result = co_await _net.broadcast(tx.hex());
  } catch (const TimeoutError& e) {
    throw BroadcastUnanswered(e.what());
  }
  sent.txid = accepted_txid(result).value_or(local_txid);
  // Counted at once, so that the next payment cannot take these coins again; the state goes by
  // the transaction's own bytes, whatever txid the server named.
  try {
    _wallet.apply_sent(tx);
  } catch (...) {
    // The payment is out either way: the next synchronisation brings the server's word.
  }
  co_return sent;
}

}  // namespace zut
