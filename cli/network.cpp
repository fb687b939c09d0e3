// The commands that talk to a server: one request, a synchronisation, a payment, the history,
// the quantum report and the move to a post-quantum address. Each runs its flow on a private
// event loop of its own (run_on_loop), most with a NetworkManager connected to the one server
// given (with_manager).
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
  EventLoop io;
  std::exception_ptr failure;
  std::optional<T> value;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    io.stop();
  });
  io.run();
  io.shutdown();
  if (release) release();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

asio::awaitable<json> server_call(asio::io_context& io, std::string host, uint16_t port, bool tls, std::string method,
                                  json params) {
  auto client = std::make_shared<ElectrumClient>(io.get_executor(), host, port, tls);
  client->timers.request = request_limit();
  if (!co_await client->connect()) throw ConnectionError("Could not connect to " + host + ":" + std::to_string(port));
  if (auto refusal = co_await other_chain_refusal(*client, active_network().genesis)) {
    co_await client->disconnect();
    throw ConnectionError(*refusal);
  }
  auto result = co_await client->send(std::move(method), std::move(params));
  co_await client->disconnect();
  co_return json{{"result", result ? *result : json()}};
}

json cmd_server_call(const Args& a, Context& ctx) {
  std::string method = a.at(1);
  json params = json::array();
  if (a.positional.size() > 2) {
    auto parsed = proto::parse_json(a.positional[2]);
    if (!parsed) throw InvalidValue("PARAMS_JSON is not JSON");
    if (!parsed->is_array()) throw InvalidValue("PARAMS_JSON must be a JSON array");
    params = std::move(*parsed);
  }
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

// Runs on the loop thread.
asio::awaitable<void> run_manager(NetworkManager& m, std::vector<ServerEntry> list, bool& ended) {
  co_await m.start(std::move(list));
  ended = true;
}

// Runs on the loop thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `flow` with a manager connected to the one server entry, running in the background;
// stops it afterwards. ConnectionError when no connection with a tip comes within the limits.
json with_manager(const std::string& host, uint16_t port, bool tls, ZUTWallet& wallet,
                  std::function<asio::awaitable<json>(NetworkManager&)> flow) {
  NetworkManager m;  // outlives the loop and every task on it
  m.timers.request = request_limit();
  // One attempt: the next would start at once, which tells that the first has ended.
  m.timers.pause = std::chrono::milliseconds(0);
  // Why the attempt ended, when it got as far as the server's answer (another chain, say).
  std::string reason;
  m.on_disconnected = [&reason](const std::string& r) { reason = r; };
  return run_on_loop<json>(
      [&](asio::io_context& io) -> asio::awaitable<json> {
        // Runs on the loop thread.
        bool ended = false;
        std::vector<ServerEntry> list = {{host, port, tls}};
        asio::co_spawn(io, run_manager(m, std::move(list), ended), asio::detached);
        const auto step = std::chrono::milliseconds(5);
        const auto limit = std::chrono::steady_clock::now() + m.timers.connect + m.timers.request;
        auto ready = [&] { return m.client && m.client->connected() && (m.height > 0 || !m.tip_hash.empty()); };
        while (!ready() && m.server_idx < 2 && std::chrono::steady_clock::now() < limit) co_await pause(step);
        if (!m.client || !m.client->connected() || m.server_idx >= 2)
          throw ConnectionError(!reason.empty() ? reason : "Could not connect to " + host + ":" + std::to_string(port));
        std::exception_ptr failure;
        json out;
        try {
          out = co_await flow(m);
        } catch (...) {
          failure = std::current_exception();
        }
        co_await m.stop();
        for (int i = 0; i < 200 && !ended; ++i) co_await pause(step);
        if (failure) std::rethrow_exception(failure);
        co_return out;
      },
      [&] {
        // The client's sockets and timers and the wallet's lock belong to the loop.
        m.client.reset();
        wallet._detach_loop();
      });
}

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
  std::vector<std::string> found;
  json out = with_manager(ctx.host(), ctx.port(), ctx.tls(), wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    std::string status;
    wallet.on_sync_status = [&status](const SyncStatus& s) { status = sync_status_text(s); };
    wallet.on_addresses_found = [&found](const std::vector<std::string>& a) { found = a; };
    co_await wallet.sync(m);
    co_return json{{"height", m.height.load()},
                   {"status", status},
                   {"confirmed", wallet.balance_confirmed()},
                   {"unconfirmed", wallet.balance_unconfirmed()},
                   {"utxos", utxo_list(wallet)}};
  });
  // Addresses found by scanning ahead go on disk, or the next run scans for them again.
  if (!found.empty()) ctx.save();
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

// The spend path of a CLI command: the file is saved on the loop thread, and the payment waits
// for the write.
SpendPath spend_path(ZUTWallet& wallet, NetworkManager& m, const std::string& file, const std::string& password,
                     const WalletHistory* history) {
  return SpendPath(
      wallet, m,
      [&wallet, file, password]() -> asio::awaitable<void> {
        wallet.save(file, password);
        co_return;
      },
      history);
}

// A link's address and amount, or those of --to and --amount; a link without an amount takes
// --amount. Usage for a mix the line cannot mean.
std::pair<std::string, int64_t> payee(const Args& a) {
  const auto uri = option(a, "--uri"), to = option(a, "--to"), amount = option(a, "--amount");
  if (!uri) {
    if (!to) throw Usage{"send needs --to"};
    if (!amount) throw Usage{"send needs --amount"};
    return {*to, parse_coins(*amount)};
  }
  if (to) throw Usage{"--uri and --to name the payee twice"};
  const PaymentUri link = parse_payment_uri(*uri);
  if (link.amount && amount) throw Usage{"the link names its amount: --amount is not taken with it"};
  if (!link.amount && !amount) throw Usage{"the link names no amount: give --amount"};
  return {link.address, link.amount ? *link.amount : parse_coins(*amount)};
}

json cmd_send(const Args& a, Context& ctx) {
  std::optional<int64_t> fee_rate;
  if (auto r = option(a, "--fee-rate")) fee_rate = parse_int(*r, "fee rate");
  const auto coin_type = coin_type_option(a);
  const auto [to_address, units] = payee(a);
  const std::string to = to_address;
  const int64_t amount = units;
  ZUTWallet& wallet = ctx.wallet();

  return with_manager(ctx.host(), ctx.port(), ctx.tls(), wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    const size_t book = wallet.address_count();
    co_await wallet.sync(m);
    SpendPath spend = spend_path(wallet, m, ctx.file(), ctx.password(), nullptr);
    // A named request: g++ 12 destroys a temporary argument of a coroutine twice.
    const PaymentRequest request{to, amount, fee_rate, coin_type};
    SentPayment sent;
    try {
      sent = co_await spend.pay(request);
    } catch (...) {
      ctx.save_if_book_changed(book);
      throw;
    }
    ctx.save();
    co_return json{{"txid", sent.txid}, {"fee", sent.fee}};
  });
}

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
  with_manager(ctx.host(), ctx.port(), ctx.tls(), wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await wallet.sync(m);
    WalletHistory history;
    co_await history.update(wallet, m);
    rows = history.rows(m.height.load());
    co_return json();
  });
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
  return with_manager(ctx.host(), ctx.port(), ctx.tls(), wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    co_await wallet.sync(m);
    WalletHistory history;
    co_await history.update(wallet, m);
    const QuantumReport r = quantum_report(wallet, history);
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

  return with_manager(ctx.host(), ctx.port(), ctx.tls(), wallet, [&](NetworkManager& m) -> asio::awaitable<json> {
    // Runs on the loop thread.
    const size_t book = wallet.address_count();
    co_await wallet.sync(m);
    WalletHistory history;
    co_await history.update(wallet, m);
    SpendPath spend = spend_path(wallet, m, ctx.file(), ctx.password(), &history);
    const auto coins = move_candidates(wallet, m.height, history.spent_scripts(), only_exposed);
    SentPayment sent;
    try {
      if (only_exposed)
        if (auto refusal = only_exposed_refusal(quantum_report(wallet, history))) throw InvalidValue(*refusal);
      sent = co_await spend.move_to_pq(coins, fee_rate);
    } catch (...) {
      ctx.save_if_book_changed(book);
      throw;
    }
    co_return json{{"txid", sent.txid}, {"address", sent.destination}, {"fee", sent.fee}, {"inputs", sent.inputs}};
  });
}

constexpr Command MOVE_TO_PQ = {
    .name = "move-to-pq",
    .args = "FILE HOST:PORT [--fee-rate N] [--only-exposed] [--tls]",
    .summary = "Sends the legacy and SegWit coins (or only the exposed ones) to a new post-quantum address.",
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
static_assert(well_formed(COMMANDS));

}  // namespace

std::span<const Command> network_commands() { return COMMANDS; }

}  // namespace zut::cli
