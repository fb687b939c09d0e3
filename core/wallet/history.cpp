// The wallet's transaction history. The server only says which transactions touch which
// address and at what height; amounts and fees come from the raw transactions, parsed here and
// checked against the txid asked for, so a server cannot invent or swap them.
#include "core/wallet/history.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <ctime>
#include <memory>

#include "core/network.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"

namespace zut {

static_assert(WalletHistory::MAX_IN_FLIGHT == ZUTWallet::SYNC_MAX_IN_FLIGHT);

namespace {

const std::string NULL_TXID(64, '0');

std::string script_key(const Bytes& script) { return std::string(script.begin(), script.end()); }

// One fetch of an update: a transaction (height unused) or a block header (txid empty).
struct Job {
  std::string txid;
  int64_t height = 0;
};

// What the workers of one update share; held by each, so it outlives them all.
struct Fetches {
  explicit Fetches(const asio::any_io_executor& ex) : all_done(ex) {}
  std::vector<Job> jobs;
  size_t next = 0;
  size_t running = 0;
  asio::steady_timer all_done;  // cancelled by the last worker to finish
};

}  // namespace

Transaction read_checked_tx(const std::string& txid, std::string_view raw_hex) {
  if (raw_hex.empty()) throw InvalidValue("the server sent an empty transaction");
  if (raw_hex.size() % 2 != 0) throw InvalidValue("the transaction hex has an odd length");
  if (!is_hex(raw_hex, raw_hex.size())) throw InvalidValue("the transaction is not hex text");
  Transaction tx = parse_transaction(from_hex(raw_hex));
  if (tx.txid() != normalize_txid(txid)) throw InvalidValue(std::string(ANOTHER_TRANSACTION));
  int64_t total = 0;
  for (const auto& o : tx.outputs) {
    // No chain holds such outputs; read, they would count as money.
    if (o.value < 0 || o.value > MAX_MONEY) throw InvalidValue("the transaction has an output value out of range");
    total += o.value;  // both at most MAX_MONEY: no overflow
    if (total > MAX_MONEY) throw InvalidValue("the transaction pays out more than the supply limit");
  }
  return tx;
}

bool is_coinbase(const Transaction& tx) {
  return tx.inputs.size() == 1 && tx.inputs[0].txid == NULL_TXID && tx.inputs[0].vout == 0xffffffff;
}

HistoryTx parse_history_tx(const std::string& txid, std::string_view raw_hex) {
  const Transaction tx = read_checked_tx(txid, raw_hex);
  HistoryTx out;
  out.coinbase = is_coinbase(tx);
  if (!out.coinbase) {
    out.inputs.reserve(tx.inputs.size());
    for (const auto& in : tx.inputs) out.inputs.emplace_back(in.txid, in.vout);
  }
  out.outputs.reserve(tx.outputs.size());
  for (const auto& o : tx.outputs) out.outputs.emplace_back(o.value, o.script);
  return out;
}

int64_t header_time(std::string_view header_hex) {
  if (!is_hex(header_hex, 160)) throw InvalidValue("Block header is not 80 bytes of hex");
  const Bytes h = from_hex(header_hex);
  // version 4, previous hash 32, merkle root 32, then the time: 4 bytes little-endian.
  return static_cast<int64_t>(h[68]) | static_cast<int64_t>(h[69]) << 8 | static_cast<int64_t>(h[70]) << 16 |
         static_cast<int64_t>(h[71]) << 24;
}

void WalletHistory::_set_entries(std::unordered_map<std::string, int64_t> heights,
                                 std::unordered_set<std::string> scripts) {
  std::lock_guard lock(_mutex);
  if (heights == _heights && scripts == _scripts) return;
  _heights = std::move(heights);
  _scripts = std::move(scripts);
  // Only what the current histories name is kept: a server naming new transactions at every
  // synchronisation must not grow the process. Sent amounts need only transactions of the
  // wallet's own histories, which stay.
  std::erase_if(_txs, [&](const auto& e) { return !_heights.count(e.first); });
  std::unordered_set<int64_t> used_heights;
  for (const auto& [txid, height] : _heights) used_heights.insert(height);
  std::erase_if(_block_times, [&](const auto& e) { return !used_heights.count(e.first); });
  ++_generation;
}

void WalletHistory::_add_tx(const std::string& txid, HistoryTx tx) {
  std::lock_guard lock(_mutex);
  _txs.insert_or_assign(normalize_txid(txid), std::move(tx));
  ++_generation;
}

void WalletHistory::_add_block_time(int64_t height, int64_t time) {
  std::lock_guard lock(_mutex);
  _block_times[height] = time;
  ++_generation;
}

std::optional<HistoryTx> WalletHistory::checked_tx(const std::string& txid) const {
  std::lock_guard lock(_mutex);
  auto it = _txs.find(normalize_txid(txid));
  if (it == _txs.end()) return std::nullopt;
  return it->second;
}

bool WalletHistory::all_read(const std::vector<HistoryEntry>& entries) const {
  std::lock_guard lock(_mutex);
  return std::all_of(entries.begin(), entries.end(),
                     [&](const HistoryEntry& e) { return _txs.count(normalize_txid(e.tx_hash)); });
}

uint64_t WalletHistory::generation() const {
  std::lock_guard lock(_mutex);
  return _generation;
}

size_t WalletHistory::failed_count() const {
  std::lock_guard lock(_mutex);
  return _failed;
}

std::unordered_set<std::string> WalletHistory::spent_scripts() const {
  std::lock_guard lock(_mutex);
  std::unordered_set<std::string> out;
  for (const auto& [txid, tx] : _txs) {
    // Only transactions of the wallet's histories: an update drops nothing it fetched.
    if (!_heights.count(txid)) continue;
    for (const auto& [prev_txid, vout] : tx.inputs) {
      auto prev = _txs.find(prev_txid);
      if (prev == _txs.end() || vout >= prev->second.outputs.size()) continue;
      std::string key = script_key(prev->second.outputs[vout].second);
      if (_scripts.count(key)) out.insert(std::move(key));
    }
  }
  return out;
}

HistoryRow WalletHistory::_row(const std::string& txid, int64_t height, int64_t tip) const {
  HistoryRow row;
  row.txid = txid;
  row.height = height;
  row.above_tip = height > 0 && tip > 0 && height > tip;
  if (height > 0 && tip > 0 && !row.above_tip) row.confirmations = tip - height + 1;
  if (height > 0 && !row.above_tip)
    if (auto t = _block_times.find(height); t != _block_times.end()) row.time = t->second;

  auto it = _txs.find(txid);
  if (it == _txs.end()) return row;
  const HistoryTx& tx = it->second;
  // Outputs were checked against the supply when the transaction was read.
  int64_t received = 0, out_total = 0;
  for (const auto& [value, script] : tx.outputs) {
    out_total += value;
    if (_scripts.count(script_key(script))) received += value;
  }

  // Every transaction that pays the wallet is in some address's history, so an input whose
  // transaction is not there spends someone else's coin.
  int64_t sent = 0;
  bool all_mine = !tx.coinbase && !tx.inputs.empty();
  bool sent_known = true;
  for (const auto& [prev_txid, vout] : tx.inputs) {
    if (!_heights.count(prev_txid)) {
      all_mine = false;
      continue;
    }
    auto prev = _txs.find(prev_txid);
    if (prev == _txs.end()) {
      sent_known = false;  // ours perhaps, but not read yet
      continue;
    }
    const auto& outs = prev->second.outputs;
    if (vout < outs.size() && _scripts.count(script_key(outs[vout].second))) {
      sent = add_sat(sent, outs[vout].first);
    } else {
      all_mine = false;
    }
  }
  // More than the supply spent from the wallet: invented transactions, shown as unreadable.
  if (sent > MAX_MONEY) return row;
  row.fetched = true;
  row.received = received;
  if (sent_known) {
    row.sent = sent;
    row.net = received - sent;
    // Only when the wallet paid every input does it know what went in; then what did not come
    // out went to the miner.
    if (all_mine && sent >= out_total) row.fee = sent - out_total;
  }
  return row;
}

std::vector<HistoryRow> WalletHistory::rows(int64_t tip) const {
  std::lock_guard lock(_mutex);
  std::vector<HistoryRow> out;
  out.reserve(_heights.size());
  for (const auto& [txid, height] : _heights) out.push_back(_row(txid, height, tip));
  std::sort(out.begin(), out.end(), [](const HistoryRow& a, const HistoryRow& b) {
    if (a.pending() != b.pending()) return a.pending();
    if (a.height != b.height) return a.height > b.height;
    return a.txid < b.txid;
  });
  return out;
}

std::optional<HistoryRow> WalletHistory::row(const std::string& txid, int64_t tip) const {
  std::lock_guard lock(_mutex);
  auto it = _heights.find(normalize_txid(txid));
  if (it == _heights.end()) return std::nullopt;
  return _row(it->first, it->second, tip);
}

// Runs on the loop thread.
asio::awaitable<void> WalletHistory::update(const ZUTWallet& wallet, NetworkManager& nm) {
  std::unordered_map<std::string, int64_t> heights;
  for (const auto& sh : wallet._scripthashes()) {
    for (const auto& e : wallet._get_history_for_sh(sh)) {
      // An address read a moment later may already see the transaction in a block.
      auto [it, fresh] = heights.emplace(normalize_txid(e.tx_hash), e.height);
      if (!fresh) it->second = std::max(it->second, e.height);
    }
  }
  std::unordered_set<std::string> scripts;
  for (const auto& info : wallet.addresses()) scripts.insert(script_key(info.script));
  _set_entries(heights, std::move(scripts));

  const auto ex = co_await asio::this_coro::executor;
  auto fetches = std::make_shared<Fetches>(ex);
  size_t unfetched = 0;
  {
    std::lock_guard lock(_mutex);
    // Newest first, as the rows are listed; beyond the bound the rest waits for the next update.
    std::vector<Job> wanted;
    for (const auto& [txid, height] : heights)
      if (!_txs.count(txid)) wanted.push_back({txid, height});
    std::sort(wanted.begin(), wanted.end(), [](const Job& a, const Job& b) {
      if ((a.height <= 0) != (b.height <= 0)) return a.height <= 0;
      if (a.height != b.height) return a.height > b.height;
      return a.txid < b.txid;
    });
    if (wanted.size() > MAX_FETCHES_PER_UPDATE) {
      unfetched = wanted.size() - MAX_FETCHES_PER_UPDATE;
      wanted.resize(MAX_FETCHES_PER_UPDATE);
    }
    for (const auto& job : wanted) fetches->jobs.push_back({job.txid, 0});
    std::unordered_set<int64_t> wanted_heights;
    for (const auto& [txid, height] : heights)
      if (height > 0 && !_block_times.count(height) && wanted_heights.size() < MAX_FETCHES_PER_UPDATE &&
          wanted_heights.insert(height).second)
        fetches->jobs.push_back({"", height});
  }

  auto failed = std::make_shared<size_t>(0);
  // Runs on the loop thread: takes jobs until none is left, one request at a time.
  auto worker = [this, &nm, fetches, failed]() -> asio::awaitable<void> {
    while (fetches->next < fetches->jobs.size()) {
      const Job job = fetches->jobs[fetches->next++];
      try {
        if (!job.txid.empty()) {
          const std::string hex = co_await nm.get_transaction_hex(job.txid);
          _add_tx(job.txid, parse_history_tx(job.txid, hex));
        } else {
          const std::string hex = co_await nm.get_block_header(job.height);
          _add_block_time(job.height, header_time(hex));
        }
      } catch (...) {
        // Left unknown; the next update asks again.
        if (!job.txid.empty()) ++*failed;
      }
    }
  };
  const size_t workers = std::min(MAX_IN_FLIGHT, fetches->jobs.size());
  fetches->running = workers;
  for (size_t i = 0; i < workers; ++i) {
    asio::co_spawn(ex, worker(), [fetches](std::exception_ptr) {
      if (--fetches->running == 0) fetches->all_done.cancel();
    });
  }
  // One loop thread: the workers run only while this waits, so no cancel is missed.
  while (fetches->running > 0) {
    fetches->all_done.expires_at(asio::steady_timer::time_point::max());
    co_await fetches->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lock(_mutex);
  _failed = *failed + unfetched;
}

std::string csv_cell(std::string_view text) {
  std::string cell;
  // Spreadsheets skip leading blanks before a formula; a leading quote mark of the text's own
  // is doubled, so that it never reads back as the guard.
  const size_t first = text.find_first_not_of(' ');
  if (first != std::string_view::npos &&
      (std::string_view("=+-@\t\r").find(text[first]) != std::string_view::npos || text.front() == '\''))
    cell = "'";
  cell += text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string history_csv(const std::vector<HistoryRow>& rows,
                        const std::function<std::string(const std::string& txid)>& label_of) {
  std::string out = "date,txid,amount,fee,confirmations,label\r\n";
  for (const HistoryRow& r : rows) {
    if (!r.pending() && r.time) {
      const std::time_t t = static_cast<std::time_t>(*r.time);
      std::tm tm{};
      char date[32] = "";
      if (::gmtime_r(&t, &tm)) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
      out += date;
    }
    // Numbers are written by the wallet, never taken from outside text: no guard needed, and a
    // spreadsheet must read a negative amount as a number.
    out += ',' + csv_cell(r.txid) + ',';
    if (r.net) out += coins_text(*r.net);
    out += ',';
    if (r.fee) out += coins_text(*r.fee);
    out += ',' + std::to_string(r.pending() ? 0 : r.confirmations) + ',';
    out += csv_cell(label_of ? label_of(r.txid) : std::string()) + "\r\n";
  }
  return out;
}

}  // namespace zut
