// The wallet: address book and keys, balances and coin selection, the wallet file.
//
// ZUTWallet is the one object callers know; it keeps its state in parts (core/wallet/): the
// address book (AddressBook), the state synchronisation writes (SyncedState), the synchroniser
// (Synchroniser), the labels (LabelStore) and the wallet file's format (WalletFileFormat), and
// delegates to them.
//
// Threads: every public operation takes the wallet's one mutex for a short critical section, so
// the GUI, loop and saver threads may call them concurrently; the parts have no locks of their
// own. Readers get copies, never references into the live containers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/amount.h"
#include "core/common.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/network.h"
#include "core/records.h"
#include "core/transaction.h"
#include "core/wallet/book.h"
#include "core/wallet/file.h"
#include "core/wallet/labels.h"
#include "core/wallet/state.h"
#include "core/wallet/synchroniser.h"

namespace zut {

struct TxRecord {
  std::string txid;
  int64_t height = 0;
  int64_t timestamp = 0;
  int64_t value = 0;
  int64_t fee = 0;
  bool confirmed = false;
};

// An address as lists show it: no key material.
struct AddressRow {
  std::string address;
  std::string scripthash;
  AddressKind kind = AddressKind::p2pkh;
  bool is_change = false;
  bool on_disk = true;   // a completed save holds it
  bool used = false;     // its history is not empty
  bool exposed = false;  // filled in by callers that know the chain's spends
  Balance balance;
};

class ZUTWallet {
 public:
  static constexpr std::string_view MAGIC = WalletFileFormat::MAGIC;
  static constexpr uint32_t MAX_LEGACY_REGENERATE = WalletFileFormat::MAX_LEGACY_REGENERATE;

  explicit ZUTWallet(const NetworkParams& network = active_network());
  ~ZUTWallet();
  ZUTWallet(const ZUTWallet&) = delete;
  ZUTWallet& operator=(const ZUTWallet&) = delete;

  // ---- Making a wallet ----
  // (wallet, its new 12-word phrase).
  static std::pair<std::unique_ptr<ZUTWallet>, std::string> create_new(const NetworkParams& network = active_network());
  // A phrase as typed or pasted: normalised first (normalize_mnemonic: any white space between
  // words, any letter case), and the normalised phrase is the one kept and saved. InvalidValue
  // "Invalid mnemonic: REASON" (mnemonic_problem) unless it then passes BIP39 validation.
  static std::unique_ptr<ZUTWallet> from_mnemonic(const std::string& mnemonic,
                                                  const NetworkParams& network = active_network());

  // ---- Address book ----
  // The generators append `count` addresses of one kind and chain. The HD ones share the two
  // counters; the post-quantum one fails with MissingLibrary before making any key.
  void _generate_addresses(uint32_t count = 1, bool change = false);
  void _generate_segwit_addresses(uint32_t count = 1, bool change = false);
  void _generate_pq_addresses(uint32_t count = 1, bool change = false);

  // The first receiving address with no history and no balance, never a post-quantum one that
  // no save holds (the phrase cannot bring its key back); five legacy ones are made when none is.
  std::string get_receive_address();
  // Whether a completed save holds the address (loaded addresses are on disk).
  bool is_on_disk(const std::string& address) const;
  // Addresses of one kind that no completed save holds, in book order.
  std::vector<std::string> unsaved_addresses(AddressKind addr_type) const;
  // Drops those of `addresses` that no save holds and that hold nothing (no coins, balance or
  // history): new keys whose write failed, before anyone was shown them. Returns those dropped.
  std::vector<std::string> discard_unsaved(const std::vector<std::string>& addresses);
  // Whether any of these output scripts pays a wallet address that is not on disk yet.
  bool pays_address_not_on_disk(const std::vector<Bytes>& scripts) const;
  // Hands each change address out at most once per wallet object.
  std::string get_change_address(AddressKind addr_type = AddressKind::p2pkh);
  // Hands the change address of a payment that was never broadcast out again. Only a handed-out
  // change address of the book is affected.
  void release_change(const Bytes& script);
  // Non-change addresses of every kind, in book order.
  std::vector<std::string> get_all_addresses() const;
  [[nodiscard]] std::optional<AddressInfo> get_address_info(const std::string& address) const;
  bool is_mine(const std::string& address) const;
  // InvalidValue "Address not found in wallet" / "Address has UTXOs — refusing to delete".
  void remove_address(const std::string& address);
  std::string new_address(AddressKind addr_type = AddressKind::p2pkh, bool change = false);
  std::vector<HistoryEntry> _get_history_for_sh(const std::string& scripthash) const;

  // Snapshots for other threads.
  std::vector<AddressInfo> addresses() const;                 // the whole book, in order
  std::vector<AddressRow> address_rows() const;               // the same without keys, with state
  std::unordered_map<std::string, Balance> balances() const;  // balance records by scripthash
  // Sizes without copies, for cheap change checks.
  size_t address_count() const;
  size_t utxo_count() const;
  [[nodiscard]] std::optional<std::string> mnemonic() const;
  uint32_t receive_index() const;
  uint32_t change_index() const;

  // ---- State written by synchronisation ----
  // Replaces one address's state in one critical section: its balance record, its unspent
  // outputs (txid, vout, value, height, is_coinbase taken from `utxos`; address and script
  // filled in from the book), and, when given, its history. When the scripthash is not in the
  // book: with `require_known` nothing changes and false is returned; otherwise the outputs get
  // an empty address and script, as the sync rules say.
  bool _replace_address_state(const std::string& scripthash, const Balance& balance, const std::vector<UTXO>& utxos,
                              std::optional<std::vector<HistoryEntry>> history, bool require_known = false);
  // Keeps the first output of every (txid, vout), in order.
  void _dedup_utxos();
  // A transaction of this wallet that the server accepted, counted at once as the server's next
  // answers will show it, in one critical section (SyncedState::apply_sent): the coins it spends
  // leave the unspent list and their addresses' "unconfirmed" records; its outputs to addresses
  // of the book join the list unconfirmed (height 0) and their records; every address touched
  // gets a mempool entry in its history. The next synchronisation replaces it all with the
  // server's word. Spent coins are matched by outpoint, their addresses by the script of each
  // input's record.
  void apply_sent(const Transaction& tx);
  // Every scripthash of the book, in book order.
  std::vector<std::string> _scripthashes() const;
  // The address of a scripthash, or absent.
  [[nodiscard]] std::optional<std::string> _address_of_scripthash(const std::string& scripthash) const;
  // Adds a scripthash of the book to the subscription set; one removed meanwhile is left out.
  void _mark_subscribed(const std::string& scripthash);
  // True once a synchronisation of this run has applied the server's full answers (history
  // included) for the scripthash. Until then its balance, outputs and history are unknown, not
  // empty. Never saved.
  bool _is_synced(const std::string& scripthash) const;
  std::set<std::string> _subscribed() const;
  [[nodiscard]] std::optional<bool> _cached_coinbase(const std::string& txid) const;
  void _cache_coinbase(const std::string& txid, bool is_coinbase);

  // ---- Synchronisation and look-ahead (loop thread only): the synchroniser's ----
  static constexpr size_t SYNC_MAX_IN_FLIGHT = Synchroniser::MAX_IN_FLIGHT;
  static constexpr std::chrono::milliseconds SYNC_RETRY_PAUSE = Synchroniser::RETRY_PAUSE;
  static constexpr uint32_t GAP_LIMIT = Synchroniser::GAP_LIMIT;
  static constexpr uint32_t LOOK_AHEAD_MAX_PER_PASS = Synchroniser::LOOK_AHEAD_MAX_PER_PASS;
  static constexpr size_t LOOK_AHEAD_MAX_TRIES = Synchroniser::LOOK_AHEAD_MAX_TRIES;
  static constexpr std::string_view PQ_RESTORE_NOTICE = Synchroniser::PQ_RESTORE_NOTICE;
  using LookAhead = Synchroniser::LookAhead;

  // Its callbacks (on_balance_updated, on_new_tx, on_sync_status, on_addresses_found,
  // on_sync_notice), its net_manager and its retry pause are set here.
  Synchroniser& synchroniser() { return _sync; }
  const Synchroniser& synchroniser() const { return _sync; }

  // As the synchroniser's operations of the same names (core/wallet/synchroniser.h).
  asio::awaitable<void> sync(NetworkManager& net_manager);
  asio::awaitable<bool> _sync_scripthash(NetworkManager& net_manager, std::string scripthash);
  asio::awaitable<std::vector<std::string>> sync_addresses(NetworkManager& net_manager,
                                                           std::vector<std::string> addresses);
  asio::awaitable<bool> _is_coinbase(NetworkManager& net_manager, std::string txid, int64_t height);
  asio::awaitable<void> _on_tx_update(std::string scripthash, Json status);
  LoopSemaphore& _lock(const asio::any_io_executor& ex);
  asio::awaitable<LookAhead> _look_ahead(NetworkManager& net_manager);
  std::pair<uint32_t, uint32_t> _look_ahead_due() const;
  [[nodiscard]] bool _take_restore_notice();
  void _detach_loop();

  // ---- Balances and coin selection ----
  int64_t balance_confirmed() const;
  int64_t balance_unconfirmed() const;
  int64_t balance_total() const;
  int64_t balance_immature(int64_t current_height) const;
  int64_t balance_spendable(int64_t current_height) const;
  std::vector<std::pair<UTXO, int64_t>> immature_utxos(int64_t current_height) const;
  static std::string format_amount(int64_t amount);
  // A copy of the unspent outputs, in order.
  std::vector<UTXO> utxos() const;
  static AddressKind utxo_type(const UTXO& utxo);
  // Exactly the three kinds as keys.
  std::map<AddressKind, int64_t> balance_by_type(int64_t current_height = 0) const;
  // The coins that cover amount + fee in spending order (the one rule, SpendingOrder in
  // core/wallet/selection.h), or empty; never a partial selection.
  [[nodiscard]] std::vector<UTXO> get_utxos_for_amount(
      int64_t amount, int64_t fee = 0, int64_t current_height = 0,
      const std::optional<AddressKind>& coin_type = std::nullopt) const;
  // Copies of the coins get_utxos_for_amount may take, in `_utxos` order.
  std::vector<UTXO> eligible_utxos(int64_t current_height = 0,
                                   const std::optional<AddressKind>& coin_type = std::nullopt) const;
  // The coins get_utxos_for_amount may take, as (the kind's spending order, value), in
  // `_utxos` order: a light copy for estimates repeated on every keystroke.
  std::vector<std::pair<int, int64_t>> selection_candidates(
      int64_t current_height = 0, const std::optional<AddressKind>& coin_type = std::nullopt) const;

  // ---- Wallet file ----
  static constexpr uint64_t MAX_FILE_SIZE = WalletFileFormat::MAX_FILE_SIZE;
  using FileId = zut::FileId;
  // Atomic: a temporary file beside the real file (links followed), flushed, renamed over it.
  // Saves to one file are serialised and ordered by snapshot: an older snapshot never replaces
  // a newer one. Refuses (InvalidValue) when the file on disk is no longer the one this wallet
  // loaded or last wrote, or when it has several hard links; std::filesystem::filesystem_error
  // when the file cannot be written.
  void save(const std::string& filepath, const std::string& password) const;
  // Test seam: called by save with the snapshot's sequence number after encrypting, before
  // writing.
  static inline std::function<void(uint64_t seq)> _save_hook;
  // Opens only a file made for `network` (a body without a network member is the main
  // network's). InvalidValue "Not a valid ZUT wallet file", "Wrong password", "Wallet file is
  // damaged", "Invalid mnemonic", "This wallet file is for NETWORK…" (network_refusal);
  // std::filesystem::filesystem_error when the file cannot be read.
  static std::unique_ptr<ZUTWallet> load(const std::string& filepath, const std::string& password,
                                         const NetworkParams& network = active_network());
  // The body as saved (JSON text, one line).
  std::string _body_json() const;
  // Test seam: the hook of every atomic write (_atomic_write_hook, core/files.h), wallet files
  // included.
  static inline std::function<void(int step)>& _write_step_hook = _atomic_write_hook;

  // ---- Backups and the password ----
  // Writes an encrypted copy of the wallet to `dest` under `password`, the way save writes (a
  // temporary file, flushed, mode 0600), opens that copy with the password and renames it into
  // place only when it holds the same phrase, addresses and keys; then its post-quantum keys
  // count as backed up (the caller saves the wallet file to keep that). Returns how many
  // post-quantum keys the copy holds. InvalidValue "A backup cannot be written over the wallet
  // file itself" when `dest` names `wallet_file` (links followed, any spelling), "File already
  // exists: DEST" when it exists and `replace` is false, "The backup did not read back the same;
  // it was not kept" or "The backup could not be read back (REASON); it was not kept" when the
  // check fails; std::filesystem::filesystem_error when it cannot be
  // written. A failure leaves no partial copy and changes no existing file.
  size_t backup(const std::string& wallet_file, const std::string& dest, const std::string& password,
                bool replace = false) const;
  // Post-quantum addresses of the book that no checked backup holds, in book order.
  std::vector<std::string> pq_not_backed_up() const;
  bool is_backed_up(const std::string& address) const;
  // InvalidValue "Wrong password" unless `password` opens the file's envelope;
  // std::filesystem::filesystem_error when it cannot be read.
  static void check_password(const std::string& filepath, const std::string& password);
  // Checks `old_password` against the file, then saves the wallet there under `new_password`
  // through save: a crash at any point leaves the file whole under one of the two.
  void change_password(const std::string& filepath, const std::string& old_password,
                       const std::string& new_password) const;

  // ---- Labels ----
  // Sets the label of an address, a transaction or an output; an empty label removes it. Refs
  // the wallet does not know (yet) are kept: the label shows once they appear. InvalidValue
  // with label_problem's or normalize_label_ref's text, or "The wallet holds too many labels".
  void set_label(LabelKind kind, const std::string& ref, const std::string& label);
  // The label, or empty text.
  std::string address_label(const std::string& address) const;
  std::string tx_label(const std::string& txid) const;
  std::string output_label(const std::string& txid, uint32_t vout) const;
  // Copies: every label, by kind then ref; the labels of one kind by ref.
  std::vector<LabelRecord> labels() const;
  std::unordered_map<std::string, std::string> labels_of(LabelKind kind) const;
  // Changes with every label set or removed, for cheap change checks.
  uint64_t labels_generation() const;
  // Records (normalised, as read_bip329 gives them) whose ref has a different label here.
  size_t label_conflicts(const std::vector<LabelRecord>& records) const;
  // Records whose label is exactly the wallet's: what remove_labels would take away.
  size_t labels_listed(const std::vector<LabelRecord>& records) const;
  using LabelMerge = zut::LabelMerge;
  // Takes the records in one critical section; on a conflict the record wins only with `replace`.
  LabelMerge merge_labels(const std::vector<LabelRecord>& records, bool replace);
  // Removes, in one critical section, each label that is exactly the one a record gives (what an
  // import of those records added); a label edited since stays. Returns how many went.
  size_t remove_labels(const std::vector<LabelRecord>& records);

  void _restore_legacy_address(uint32_t index, bool change);
  void _restore_segwit_address(uint32_t index, bool change);
  void _restore_pq_address(const Bytes& privkey, const Bytes& pubkey, bool change);

  const NetworkParams network;

 private:
  // Public operations call each other (get_change_address → new_address → generators).
  mutable std::recursive_mutex _mutex;

  AddressBook _book;
  SyncedState _state;
  Synchroniser _sync{*this, _mutex, _book, _state};
  WalletFileFormat _file;
  LabelStore _labels;

  void _init_from_mnemonic(const std::string& mnemonic);
};

}  // namespace zut
