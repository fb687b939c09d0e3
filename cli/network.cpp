// The commands that talk to a server: one request, a synchronisation, a payment, the history,
// the quantum report and the move to a post-quantum address. The wallet's run their flow on a
// wallet session connected to the one server given (with_session).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "core/crypto/uri.h"
#include "core/network.h"
#include "core/network/protocol.h"
#include "core/session.h"
#include "core/spend.h"
#include "core/wallet.h"
#include "core/wallet/history.h"
#include "core/wallet/quantum.h"

namespace zut::cli {

namespace {

// Runs one coroutine on a private event loop until it finishes. Tasks still suspended then are
// destroyed at once, and `release` lets go of what else belongs to the loop, before it goes.
template <class T>
T run_on_loop(std::function<asio::awaitable<T>(asio::io_context&)> body, std::function<void()> release = {}) {
  // Declared first, so it is destroyed last: the completion handler below refers to failure, value
  // and io itself, and these locals must outlive whatever the loop still holds.
  EventLoop io;
  std::exception_ptr failure;
  std::optional<T> value;
  // The handler runs on the loop when the body ends, by return or by exception. On failure v is
  // only a default-constructed T, so it is kept only when e is null. Without stop(), run() would
  // go on waiting for pending timers and reads that nobody needs any more.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    io.stop();
  });
  io.run();
  // The order matters: suspended tasks go first, then what release holds, both while io still
  // exists. The failure is rethrown only after this, so cleanup happens on both paths.
  io.shutdown();
  if (release) release();
  if (failure) std::rethrow_exception(failure);
  // value is filled exactly when failure is null, and a failure has already left through the
  // rethrow above.
  return std::move(*value);
}

// The strings and params are taken by value because a coroutine keeps references as references:
// they have to last across each co_await. io may be a reference, since run_on_loop keeps it alive
// until the body has finished.
asio::awaitable<json> server_call(asio::io_context& io, std::string host, uint16_t port, bool tls, std::string method,
                                  json params) {
  auto client = std::make_shared<ElectrumClient>(io.get_executor(), host, port, tls);
  client->timers.request = request_limit();
  if (!co_await client->connect()) throw ConnectionError("Could not connect to " + host + ":" + std::to_string(port));
  // Asked before the caller's method is sent, so a server that follows a different genesis never
  // gets the request. A text in refusal means stop, and it becomes the error message; an empty
  // optional means go on.
  if (auto refusal = co_await other_chain_refusal(*client, active_network().genesis)) {
    co_await client->disconnect();
    throw ConnectionError(*refusal);
  }
  // An absent result is turned into JSON null, so the output has its "result" key either way.
  auto result = co_await client->send(std::move(method), std::move(params));
  co_await client->disconnect();
  co_return json{{"result", result ? *result : json()}};
}

// Positional 0 is HOST:PORT, read through ctx, 1 is the method and 2 the optional parameters.
// Without the third, an empty array is sent. The text [1, 2] is accepted; {"a": 1} and 5 are valid
// JSON but are refused as not being arrays. All this is checked before a connection is tried.
json cmd_server_call(const Args& a, Context& ctx) {
  std::string method = a.at(1);
  json params = json::array();
  if (a.positional.size() > 2) {
    auto parsed = proto::parse_json(a.positional[2]);
    if (!parsed) throw InvalidValue("PARAMS_JSON is not JSON");
    if (!parsed->is_array()) throw InvalidValue("PARAMS_JSON must be a JSON array");
    params = std::move(*parsed);
  }
  // The lambda is no coroutine itself: it calls server_call, which copies its arguments, and hands
  // back the awaitable. Capturing by reference holds because run_on_loop returns only after the
  // body is done.
  return run_on_loop<json>(
      [&](asio::io_context& io) { return server_call(io, ctx.host(), ctx.port(), ctx.tls(), method, params); });
}

constexpr Command SERVER_CALL = {
    .name = "server-call",
    .args = "HOST:PORT METHOD [PARAMS_JSON] [--tls]",
    .summary = "One request to an Electrum-protocol server after the handshake.",
    .example = "server-call 127.0.0.1:50001 blockchain.headers.subscribe",
    .min_args = 2,
    .max_args = 3,
    .flags = "--tls",
    .server = true,
    .run = cmd_server_call,
};

// ---- Wallet over the network ----------------------------------------------------------------

// Runs `flow` on a session of the wallet connected to the one server given, and stops it
// afterwards. ConnectionError when no connection with a tip comes within the limits.
json with_session(Context& ctx, const std::function<asio::awaitable<json>(WalletSession&)>& flow,
                  SessionEvents events = {}) {
  WalletSession session(false);
  session.timers().request = request_limit();
  // One attempt: a failed one ends the run rather than trying again.
  session.timers().pause = std::chrono::milliseconds(0);
  // Set before open and connect, so the handlers are in place for whatever the session reports
  // from its start.
  session.events = std::move(events);
  // The session gets pointers to objects that ctx owns. It is a local here, so it is gone before
  // ctx is.
  session.open(&ctx.wallet(), &ctx.store());
  std::vector<ServerEntry> servers = {{ctx.host(), ctx.port(), ctx.tls()}};
  return session.run<json>([&]() -> asio::awaitable<json> {
    // Runs on the loop thread.
    asio::co_spawn(session.loop(), session.connect(servers), asio::detached);
    // The connection was started as a detached task, so its progress is seen only through ready().
    // After this line a tip is known, and a flow may use chain_height() even before it
    // synchronises.
    co_await session.ready();
    // C++ does not allow co_await inside a catch block. The exception is therefore parked here,
    // the session is stopped after the handler has ended, and only then is the error passed on. A
    // flow that throws gets the same orderly stop as one that returns.
    std::exception_ptr failure;
    json out;
    try {
      out = co_await flow(session);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await session.stop();
    if (failure) std::rethrow_exception(failure);
    co_return out;
  });
}

// Starts from an explicit array, so a wallet without coins gives [] and not null.
json utxo_list(const ZUTWallet& w) {
  json out = json::array();
  for (const auto& u : w.utxos())
    out.push_back({{"txid", u.txid},
                   {"vout", u.vout},
                   {"value", u.value},
                   {"address", u.address},
                   {"height", u.height},
                   {"is_coinbase", u.is_coinbase}});
  return out;
}

json cmd_sync(const Args&, Context& ctx) {
  ZUTWallet& wallet = ctx.wallet();
  std::string status;
  std::vector<std::string> found;
  // Stays empty when scanning ahead finds nothing; a value without an error means the addresses
  // were saved.
  std::optional<SaveOutcome> saved;
  SessionEvents events;
  events.on_sync_status = [&status](const SyncReport& r) {
    // Reports of other steps are ignored, and each wallet report replaces the one before, so the
    // output carries the last.
    if (r.step == SyncReport::Step::wallet) status = sync_report_text(r);
  };
  // Addresses found by scanning ahead go on disk, or the next run scans for them again.
  events.on_addresses_found = [&](const std::vector<std::string>& a, const SaveOutcome& o) {
    found = a;
    saved = o;
  };
  // The handlers and the flow write to locals of this function. That holds because the session
  // lives inside with_session and is gone when it returns.
  json out = with_session(
      ctx,
      [&](WalletSession& s) -> asio::awaitable<json> {
        // Runs on the loop thread.
        co_await s.synchronise(false);
        co_return json{{"height", s.chain_height()},
                       {"status", status},
                       {"confirmed", wallet.balance_confirmed()},
                       {"unconfirmed", wallet.balance_unconfirmed()},
                       {"utxos", utxo_list(wallet)}};
      },
      std::move(events));
  // Checked once the session has ended, so a failed save turns the whole command into an error and
  // no balance is returned.
  if (saved && saved->error) throw SaveFailed(*saved->error);
  out["found"] = found;
  return out;
}

constexpr Command SYNC = {
    .name = "sync",
    .args = "FILE HOST:PORT [--tls]",
    .summary = "Synchronises the wallet, prints its balance and coins, saves addresses found by scanning ahead.",
    .example = "sync my.zutw 127.0.0.1:50001",
    .min_args = 2,
    .max_args = 2,
    .flags = "--tls",
    .wallet = WalletFile::open_lock_to_save,
    .server = true,
    .run = cmd_sync,
};

// A link's address and amount, or those of --to and --amount; a link without an amount takes
// --amount. Usage for a mix the line cannot mean.
std::pair<std::string, int64_t> payee(const Args& a) {
  // Either --uri or the pair --to and --amount names the payment. With neither, the message asks
  // for --to first.
  const auto uri = option(a, "--uri"), to = option(a, "--to"), amount = option(a, "--amount");
  if (!uri) {
    if (!to) throw Usage{"send needs --to"};
    if (!amount) throw Usage{"send needs --amount"};
    return {*to, parse_coins(*amount)};
  }
  if (to) throw Usage{"--uri and --to name the payee twice"};
  // The link is parsed before --amount is judged, since only its content tells whether the option
  // is required or refused. A link with an amount plus --amount 0.5 is an error; a link without
  // one plus --amount 0.5 pays 0.5 coins. The test is for presence, not for a value other than
  // zero.
  const PaymentUri link = parse_payment_uri(*uri);
  if (link.amount && amount) throw Usage{"the link names its amount: --amount is not taken with it"};
  if (!link.amount && !amount) throw Usage{"the link names no amount: give --amount"};
  return {link.address, link.amount ? *link.amount : parse_coins(*amount)};
}

json cmd_send(const Args& a, Context& ctx) {
  // Options are parsed before the session starts, so a mistyped one fails without contacting the
  // server.
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  const auto coin_type = coin_type_option(a);
  const auto [to_address, units] = payee(a);
  // Plain variables for the lambda to capture: not every C++20 compiler accepts capturing
  // structured bindings.
  const std::string to = to_address;
  const int64_t amount = units;
  ZUTWallet& wallet = ctx.wallet();

  return with_session(ctx, [&](WalletSession& s) -> asio::awaitable<json> {
    // Runs on the loop thread.
    const size_t book = wallet.address_count();
    // The address count was taken before this line, so addresses added by the synchronisation
    // count as a change as well as those added by the payment.
    co_await s.synchronise(false);
    // A named request: g++ 12 destroys a temporary argument of a coroutine twice.
    PaymentRequest request{to, amount, fee_rate, coin_type};
    // Left as constructed: nothing here asks the user. Named for the same reason as the request.
    Approval unasked;
    std::optional<SentPayment> sent;
    try {
      sent = co_await s.pay(std::move(request), std::move(unasked));
    } catch (...) {
      // A failed payment can still have added addresses to the wallet, so these are kept before
      // the error goes on. The call is an ordinary one without co_await, which is why it may stand
      // in the handler.
      ctx.save_if_book_changed(book);
      throw;
    }
    ctx.save();
    co_return json{{"txid", sent->txid}, {"fee", sent->fee}};
  });
}

// Opened locked because the flow writes the wallet back, after a payment and possibly after a
// failed one.
constexpr Command SEND = {
    .name = "send",
    .args = "FILE HOST:PORT {--to ADDRESS --amount COINS | --uri URI} [--fee-rate N] [--coin-type KIND] [--tls]",
    .summary =
        "Synchronises, then builds, signs and broadcasts a payment, to an address or a payment "
        "link (--amount only for a link without one).",
    .example = "send my.zutw 127.0.0.1:50001 --to RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j --amount 0.5",
    .min_args = 2,
    .max_args = 2,
    .options = "--to --amount --uri --fee-rate --coin-type",
    .flags = "--tls",
    .wallet = WalletFile::open_locked,
    .server = true,
    .run = cmd_send,
};

json cmd_history(const Args& a, Context& ctx) {
  ZUTWallet& wallet = ctx.wallet();
  std::vector<HistoryRow> rows;
  with_session(ctx, [&](WalletSession& s) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await s.synchronise();
    // Copied out because the history belongs to the session, which is gone when with_session
    // returns. The flows that read s.history call synchronise() with its default; sync and send,
    // which do not, pass false.
    rows = s.history.rows(s.chain_height());
    co_return json();
  });
  // The CSV goes straight to standard output, with the wallet's own labels, which the JSON form
  // leaves out. The discarded value returned differs from any real JSON result, null included.
  if (has_flag(a, "--csv")) {
    std::cout << history_csv(rows, [&](const std::string& txid) { return wallet.tx_label(txid); });
    return json(json::value_t::discarded);
  }
  json out = json::array();
  for (const auto& r : rows)
    out.push_back({{"txid", r.txid},
                   {"height", r.height},
                   {"confirmations", r.confirmations},
                   {"time", or_null(r.time)},
                   {"received", or_null(r.received)},
                   {"sent", or_null(r.sent)},
                   {"net", or_null(r.net)},
                   {"fee", or_null(r.fee)}});
  return json{{"transactions", out}};
}

// Opened without a lock: the command itself makes no save.
constexpr Command HISTORY = {
    .name = "history",
    .args = "FILE HOST:PORT [--tls] [--csv]",
    .summary = "Synchronises and prints every transaction of the wallet; with --csv as a CSV file for a spreadsheet.",
    .example = "history my.zutw 127.0.0.1:50001 --csv > history.csv",
    .min_args = 2,
    .max_args = 2,
    .flags = "--tls --csv",
    .wallet = WalletFile::open,
    .server = true,
    .run = cmd_history,
};

json cmd_quantum_report(const Args&, Context& ctx) {
  ZUTWallet& wallet = ctx.wallet();
  return with_session(ctx, [&](WalletSession& s) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await s.synchronise();
    // Needs the wallet and the synchronised history together, so it is built inside the flow while
    // the session still exists.
    const QuantumReport r = quantum_report(wallet, s.history);
    co_return json{{"safe", r.safe},
                   {"hidden", r.hidden},
                   {"exposed", r.exposed},
                   {"unknown", r.unknown},
                   {"exposed_addresses", r.exposed_addresses}};
  });
}

constexpr Command QUANTUM_REPORT = {
    .name = "quantum-report",
    .args = "FILE HOST:PORT [--tls]",
    .summary = "Synchronises and prints the coins on safe, hidden, exposed and unknown addresses.",
    .example = "quantum-report my.zutw 127.0.0.1:50001",
    .min_args = 2,
    .max_args = 2,
    .flags = "--tls",
    .wallet = WalletFile::open,
    .server = true,
    .run = cmd_quantum_report,
};

json cmd_move_to_pq(const Args& a, Context& ctx) {
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  const bool only_exposed = has_flag(a, "--only-exposed");
  ZUTWallet& wallet = ctx.wallet();

  return with_session(ctx, [&](WalletSession& s) -> asio::awaitable<json> {
    // Runs on the loop thread. The chain decides first: below the height nothing is read or made.
    if (auto locked = pq_locked_refusal(wallet.network, s.chain_height())) throw InvalidValue(*locked);
    // Counted before synchronising, as in send, so that the handler below notices addresses added
    // at any later step.
    const size_t book = wallet.address_count();
    co_await s.synchronise();
    // Chosen after the synchronisation, since the choice depends on the coins, the tip and the
    // scripts already spent from. With --only-exposed the flag narrows the same selection.
    std::vector<UTXO> coins = move_candidates(wallet, s.chain_height(), s.history.spent_scripts(), only_exposed);
    Approval unasked;  // named: see send
    std::optional<SentPayment> sent;
    try {
      // Only --only-exposed consults the report, and a refusal ends the run before anything is
      // sent. It is thrown inside the try, so addresses added by the synchronisation are still
      // saved.
      if (only_exposed)
        if (auto refusal = only_exposed_refusal(quantum_report(wallet, s.history))) throw InvalidValue(*refusal);
      sent = co_await s.move_to_pq(std::move(coins), fee_rate, std::move(unasked));
    } catch (...) {
      ctx.save_if_book_changed(book);
      throw;
    }
    co_return json{{"txid", sent->txid}, {"address", sent->destination}, {"fee", sent->fee}, {"inputs", sent->inputs}};
  });
}

constexpr Command MOVE_TO_PQ = {
    .name = "move-to-pq",
    .args = "FILE HOST:PORT [--fee-rate N] [--only-exposed] [--tls]",
    .summary =
        "Sends the legacy and SegWit coins (or only the exposed ones) to a new post-quantum address; "
        "refused while the chain is below the post-quantum height (block 50,000).",
    .example = "move-to-pq my.zutw 127.0.0.1:50001 --only-exposed",
    .min_args = 2,
    .max_args = 2,
    .options = "--fee-rate",
    .flags = "--only-exposed --tls",
    .wallet = WalletFile::open_locked,
    .server = true,
    .run = cmd_move_to_pq,
};

// In the help's order.
constexpr std::array COMMANDS = {SERVER_CALL, SYNC, SEND, HISTORY, QUANTUM_REPORT, MOVE_TO_PQ};
// Checks the table while compiling, so a badly formed entry stops the build instead of showing up
// when the command is run.
static_assert(well_formed(COMMANDS));

}  // namespace

// The span views a constant with static storage, so callers may keep it for the whole run.
std::span<const Command> network_commands() { return COMMANDS; }

}  // namespace zut::cli
