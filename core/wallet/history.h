// The wallet's transaction history: every transaction in the stored histories of its addresses,
// read from the raw bytes the wallet parses itself, with what it received, sent and paid.
//
// Threads: update() runs on the loop thread; rows() and generation() may be called from any
// thread (one mutex, short critical sections, copies out).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/transaction.h"

namespace zut {

class NetworkManager;
class ZUTWallet;
struct HistoryEntry;

// One row of the history, as the tab and the CLI show it. An absent amount is unknown.
struct HistoryRow {
  std::string txid;
  int64_t height = 0;           // as the server reports it; 0 or less: not in a block yet
  int64_t confirmations = 0;    // 0 while pending
  std::optional<int64_t> time;  // block time (Unix seconds), from the block's header
  std::optional<int64_t> received, sent, net, fee;
  bool fetched = false;  // false: the transaction could not be read (yet); amounts unknown
  // Not in a block yet, or in one above the tip the wallet knows (a height it cannot count).
  bool above_tip = false;
  bool pending() const { return height <= 0 || above_tip; }
  bool operator==(const HistoryRow&) const = default;
};

// A transaction reduced to what the history needs.
struct HistoryTx {
  std::vector<std::pair<std::string, uint32_t>> inputs;  // spent outpoints (txid, vout)
  std::vector<std::pair<int64_t, Bytes>> outputs;        // (value, script)
  bool coinbase = false;
};

// A transaction as a server sent it (`raw_hex`, either case), checked to be the one asked for and
// to be possible on a chain. InvalidValue with a reason a user can read: text that is empty, of
// odd length or not hex, bytes that do not parse, an output or a total beyond the supply, and
// "the server sent another transaction" when the bytes hash to a txid other than `txid`.
Transaction read_checked_tx(const std::string& txid, std::string_view raw_hex);
inline constexpr std::string_view ANOTHER_TRANSACTION = "the server sent another transaction";
// Whether its one input spends the null outpoint.
bool is_coinbase(const Transaction& tx);

// A transaction read by read_checked_tx, reduced to what the history needs.
HistoryTx parse_history_tx(const std::string& txid, std::string_view raw_hex);

// The time field of an 80-byte block header given as hex; InvalidValue for anything else.
int64_t header_time(std::string_view header_hex);

// The rows as a CSV file for a spreadsheet (RFC 4180: CRLF lines, UTF-8): a header line, then
// per row the date (ISO 8601, UTC; empty while pending or unknown), txid, amount (the wallet's
// net, signed, 8 decimals), fee (paid by the wallet; empty when none or unknown), confirmations
// and label. `label_of` gives a transaction's label, empty when none.
std::string history_csv(const std::vector<HistoryRow>& rows,
                        const std::function<std::string(const std::string& txid)>& label_of);
// A text cell of a CSV line: quoted when it holds a comma, a quote or a line break, and a
// leading '=', '+', '-', '@', tab or CR (after any spaces) or a leading quote mark made text with
// a quote mark, so that no spreadsheet reads it as a formula.
std::string csv_cell(std::string_view text);

class WalletHistory {
 public:
  // At most this many fetches wait for the server at once, as in a synchronisation.
  static constexpr size_t MAX_IN_FLIGHT = 12;
  // Transactions (and block headers) one update asks for at most; a history longer than that
  // is read over several updates.
  static constexpr size_t MAX_FETCHES_PER_UPDATE = 10'000;

  // Takes the wallet's stored histories and scripts, then fetches every transaction and block
  // header not yet known, MAX_IN_FLIGHT at a time. A fetch that fails (request, parse or txid
  // check) leaves its transaction unknown, to be asked again by the next update. Never fails.
  // Runs on the loop thread.
  asio::awaitable<void> update(const ZUTWallet& wallet, NetworkManager& net_manager);

  // Newest first, pending on top; confirmations from `tip` (0: unknown, none counted).
  std::vector<HistoryRow> rows(int64_t tip) const;
  // The row of one transaction of the current histories, or absent.
  [[nodiscard]] std::optional<HistoryRow> row(const std::string& txid, int64_t tip) const;
  // Changes whenever what rows() computes from (everything but the tip) changes.
  uint64_t generation() const;
  // Transactions of the current histories that the last update could not read (failed, refused
  // or left for the next update).
  size_t failed_count() const;
  // Whether every transaction these entries name has been read and checked.
  bool all_read(const std::vector<HistoryEntry>& entries) const;
  // The wallet scripts (raw bytes) that some known transaction spends from, pending or not:
  // spending reveals the public key behind the script.
  std::unordered_set<std::string> spent_scripts() const;

  // A transaction an update fetched and checked against its txid, or absent.
  [[nodiscard]] std::optional<HistoryTx> checked_tx(const std::string& txid) const;

  // Test and benchmark seams: the state update() would gather, set directly.
  void _set_entries(std::unordered_map<std::string, int64_t> heights, std::unordered_set<std::string> scripts);
  void _add_tx(const std::string& txid, HistoryTx tx);
  void _add_block_time(int64_t height, int64_t time);

 private:
  // One row; the mutex is held.
  HistoryRow _row(const std::string& txid, int64_t height, int64_t tip) const;

  mutable std::mutex _mutex;
  uint64_t _generation = 0;
  std::unordered_map<std::string, int64_t> _heights;  // txid → height, the union of histories
  std::unordered_set<std::string> _scripts;           // the wallet's output scripts (raw bytes)
  std::unordered_map<std::string, HistoryTx> _txs;    // fetched once per run
  std::unordered_map<int64_t, int64_t> _block_times;  // height → header time
  size_t _failed = 0;
};

}  // namespace zut
