// The facade: each public operation takes the wallet's mutex and asks its parts; the operations
// that span parts (an address's use, removal, a snapshot of both) are written here.
#include <cstdio>

#include "core/network.h"
#include "core/wallet.h"

namespace zut {

ZUTWallet::ZUTWallet(const NetworkParams& network_) : network(network_), _book(network_) {}

// Defaulted in this file rather than in the header, so the members' destructors are compiled here.
ZUTWallet::~ZUTWallet() = default;

// Unlike from_mnemonic this sets no restore notice: a phrase made here has no earlier post-quantum
// keys that could be missing. The phrase is returned beside the wallet, so the caller can show it
// without asking the wallet again.
std::pair<std::unique_ptr<ZUTWallet>, std::string> ZUTWallet::create_new(const NetworkParams& network) {
  auto wallet = std::make_unique<ZUTWallet>(network);
  std::string mnemonic = generate_mnemonic(128);
  wallet->_init_from_mnemonic(mnemonic);
  return {std::move(wallet), mnemonic};
}

std::unique_ptr<ZUTWallet> ZUTWallet::from_mnemonic(const std::string& mnemonic, const NetworkParams& network) {
  // What the person typed or pasted; the seed comes from the normalised words, which are also what
  // the wallet keeps and saves, so the file always holds the phrase in its one valid form.
  const std::string phrase = normalize_mnemonic(mnemonic);
  // Checked before the wallet is constructed, so a bad phrase throws with its reason and leaves
  // nothing half built.
  if (auto problem = mnemonic_problem(phrase)) throw InvalidValue("Invalid mnemonic: " + *problem);
  auto wallet = std::make_unique<ZUTWallet>(network);
  wallet->_init_from_mnemonic(phrase);
  wallet->_sync._set_restore_notice(true);  // its post-quantum keys, if it had any, are not in the phrase
  return wallet;
}

void ZUTWallet::_init_from_mnemonic(const std::string& mnemonic) {
  std::lock_guard lock(_mutex);
  _book.init_from_mnemonic(mnemonic);
}

// ---- Address book ------------------------------------------------------------------------------

void ZUTWallet::_generate_addresses(uint32_t count, bool change) {
  // get_receive_address and new_address call this while they already hold the mutex, so the mutex
  // has to allow the same thread to lock it again. The same goes for the two generators below.
  std::lock_guard lock(_mutex);
  _book.generate_hd(AddressBook::LEGACY_PURPOSE, count, change);
}

void ZUTWallet::_generate_segwit_addresses(uint32_t count, bool change) {
  std::lock_guard lock(_mutex);
  _book.generate_hd(AddressBook::SEGWIT_PURPOSE, count, change);
}

void ZUTWallet::_generate_pq_addresses(uint32_t count, bool change) {
  // Asked before any key is made or entered, so a missing library leaves the book as it was.
  if (!is_pq_available())
    throw MissingLibrary(
        "The ML-DSA-44 library is not installed: post-quantum addresses need liboqs (install liboqs "
        "with ML-DSA-44 enabled, or the ZUT ML-DSA-44 module beside the program)");
  // Keys are made before the lock: key generation is the slow part and needs no wallet state.
  std::vector<AddressInfo> made;
  for (uint32_t n = 0; n < count; ++n) {
    auto [priv, pub] = generate_pq_keypair();
    // The entries gather in `made` and are entered together after the loop. If making a keypair
    // throws midway, enter is not reached for the whole batch.
    made.push_back(_book.pq_address(std::move(priv), std::move(pub), change));
  }
  std::lock_guard lock(_mutex);
  for (auto& info : made) _book.enter(std::move(info));
}

// Takes the index of one address, where the generators take a count and let the book choose what
// comes next.
void ZUTWallet::_restore_legacy_address(uint32_t index, bool change) {
  std::lock_guard lock(_mutex);
  _book.restore_hd(AddressBook::LEGACY_PURPOSE, index, change);
}

void ZUTWallet::_restore_segwit_address(uint32_t index, bool change) {
  std::lock_guard lock(_mutex);
  _book.restore_hd(AddressBook::SEGWIT_PURPOSE, index, change);
}

// The key pair itself is passed in, because a p2pq key cannot be derived again from the phrase and
// an index.
void ZUTWallet::_restore_pq_address(const Bytes& privkey, const Bytes& pubkey, bool change) {
  std::lock_guard lock(_mutex);
  _book.restore_pq(privkey, pubkey, change);
}

// Returns the first receive address in book order that is unused and holds no balance. Nothing is
// marked as given out, so repeated calls return the same address until it sees use, unlike
// get_change_address.
std::string ZUTWallet::get_receive_address() {
  std::lock_guard lock(_mutex);
  auto fresh = [&]() -> std::optional<std::string> {
    for (const auto& a : _book.entries()) {
      if (a.is_change || _state.is_used(a.scripthash)) continue;
      // A p2pq key exists nowhere but in the wallet's own data. Coins sent to one that was never
      // written to disk would be lost with the process, so it is passed over until it is saved; an
      // HD address can be derived again.
      if (a.addr_type == AddressKind::p2pq && !_book.is_on_disk(a.address)) continue;
      if (_state.holds_balance(a.scripthash)) continue;
      return a.address;
    }
    return std::nullopt;
  };
  if (auto found = fresh()) return *found;
  // Legacy addresses come from the phrase, so the new ones pass the disk test above whether or not
  // the wallet has been saved.
  _generate_addresses(5, false);
  // The lambda walks the book afresh and so sees the five new entries. They can still all be ruled
  // out if the state already knows them as used or funded, and then the call throws.
  if (auto found = fresh()) return *found;
  throw InternalError("No fresh receive address after generating five");
}

// Each address returned is marked as handed out, so two payments prepared one after the other get
// different change addresses even before either is sent. The mutex is held from the search to the
// mark, which keeps two threads from picking the same one.
std::string ZUTWallet::get_change_address(AddressKind addr_type) {
  std::lock_guard lock(_mutex);
  for (const auto& a : _book.entries()) {
    if (a.is_change && a.addr_type == addr_type && !_book.handed_out(a.address) && !_state.is_used(a.scripthash)) {
      _book.hand_out(a.address);
      return a.address;
    }
  }
  // With `change` true, new_address skips its first batch and makes exactly one address, which is
  // the one it returns.
  std::string made = new_address(addr_type, true);
  _book.hand_out(made);
  return made;
}

// Undoes the mark set by get_change_address for a payment that will not be sent, so the address
// can be offered again. It starts from the output script, and a script the book does not know is
// ignored.
void ZUTWallet::release_change(const Bytes& script) {
  std::lock_guard lock(_mutex);
  if (const std::string* address = _book.address_of(script_to_scripthash(script))) _book.take_back(*address);
}

// Makes addresses even when unused ones remain; the two get_ methods above are the ones that
// reuse. Any kind other than p2wpkh and p2pq gets a legacy address.
std::string ZUTWallet::new_address(AddressKind addr_type, bool change) {
  std::lock_guard lock(_mutex);
  if (addr_type == AddressKind::p2wpkh || addr_type == AddressKind::p2pq) {
    bool segwit = addr_type == AddressKind::p2wpkh;
    auto generate = [&](uint32_t count, bool chg) {
      segwit ? _generate_segwit_addresses(count, chg) : _generate_pq_addresses(count, chg);
    };
    // For example, the first request for a p2wpkh receive address enters five receive and two
    // change addresses, and the next one enters a single receive address. A change request never
    // makes the batch.
    if (!_book.has_kind(addr_type) && !change) {
      // The first request for a kind makes a small batch of both chains.
      generate(5, false);
      generate(2, true);
      // The two change addresses were entered after the five, so the chain has to be named here:
      // the answer is the last receive address, not the last entry.
      return _book.last_of(addr_type, false);
    }
    generate(1, change);
    return _book.last_of(addr_type, change);
  }
  _generate_addresses(1, change);
  return _book.last_of(AddressKind::p2pkh, change);
}

std::vector<std::string> ZUTWallet::get_all_addresses() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const auto& a : _book.entries())
    if (!a.is_change) out.push_back(a.address);
  return out;
}

std::optional<AddressInfo> ZUTWallet::get_address_info(const std::string& address) const {
  std::lock_guard lock(_mutex);
  const AddressInfo* info = _book.find(address);
  if (!info) return std::nullopt;
  // Copied while the lock is held. The pointer leads into the book, which another thread may
  // change as soon as the mutex is free.
  return *info;
}

bool ZUTWallet::is_mine(const std::string& address) const {
  std::lock_guard lock(_mutex);
  return _book.find(address) != nullptr;
}

// An address that holds coins is refused, but one that was merely used in the past can go.
void ZUTWallet::remove_address(const std::string& address) {
  std::lock_guard lock(_mutex);
  const AddressInfo* info = _book.find(address);
  if (!info) throw InvalidValue("Address not found in wallet");
  if (_state.holds_coins(address)) throw InvalidValue("Address has UTXOs — refusing to delete");
  // Must come before the erase: `info` points at the book's entry, and its scripthash is gone once
  // that entry is removed.
  _state.forget_reading(info->scripthash);
  _book.erase(address);
}

bool ZUTWallet::is_on_disk(const std::string& address) const {
  std::lock_guard lock(_mutex);
  return _book.is_on_disk(address);
}

// Covers both chains, so change addresses are listed as well. The result can be given to
// discard_unsaved.
std::vector<std::string> ZUTWallet::unsaved_addresses(AddressKind addr_type) const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const auto& a : _book.entries())
    if (a.addr_type == addr_type && !_book.is_on_disk(a.address)) out.push_back(a.address);
  return out;
}

// Drops addresses that were never saved and never touched, and returns just those dropped.
// Unknown, saved, used or funded ones are skipped without an error. An address listed twice is
// dropped once, since the second lookup no longer finds it.
std::vector<std::string> ZUTWallet::discard_unsaved(const std::vector<std::string>& addresses) {
  std::lock_guard lock(_mutex);
  std::vector<std::string> dropped;
  for (const auto& address : addresses) {
    const AddressInfo* info = _book.find(address);
    if (!info || _book.is_on_disk(address)) continue;
    // A copy, so it does not depend on the book's entry, which is erased below.
    const std::string scripthash = info->scripthash;
    if (_state.is_used(scripthash) || _state.holds_balance(scripthash) || _state.holds_coins(address)) continue;
    _state.forget(scripthash);
    // Clears a mark that get_change_address may have set, while the address is still in the book.
    _book.take_back(address);
    _book.erase(address);
    dropped.push_back(address);
  }
  return dropped;
}

// Scripts that belong to others are ignored, and an empty list gives false. One output to an
// unsaved address of the wallet is enough for true, whatever its kind and chain.
bool ZUTWallet::pays_address_not_on_disk(const std::vector<Bytes>& scripts) const {
  std::lock_guard lock(_mutex);
  for (const auto& script : scripts) {
    const std::string* address = _book.address_of(script_to_scripthash(script));
    if (address && !_book.is_on_disk(*address)) return true;
  }
  return false;
}

// Only p2pq addresses are asked about, because the phrase does not bring their keys back. Change
// addresses count too, since they can receive coins like the others.
std::vector<std::string> ZUTWallet::pq_not_backed_up() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const auto& a : _book.entries())
    if (a.addr_type == AddressKind::p2pq && !_book.is_backed_up(a.address)) out.push_back(a.address);
  return out;
}

bool ZUTWallet::is_backed_up(const std::string& address) const {
  std::lock_guard lock(_mutex);
  return _book.is_backed_up(address);
}

std::vector<AddressInfo> ZUTWallet::addresses() const {
  std::lock_guard lock(_mutex);
  return _book.entries();
}

// Joins the book and the synchronised state under one lock, so no row mixes an address from before
// an update with a balance from after it. Rows keep the book's order.
std::vector<AddressRow> ZUTWallet::address_rows() const {
  std::lock_guard lock(_mutex);
  std::vector<AddressRow> rows;
  rows.reserve(_book.entries().size());
  // A reference into the state, good only while the lock is held; each row copies its own balance
  // out of it.
  const auto& balances = _state.balances();
  for (const auto& a : _book.entries()) {
    AddressRow row{
        a.address, a.scripthash, a.addr_type, a.is_change, _book.is_on_disk(a.address), _state.is_used(a.scripthash),
        false,     Balance{}};
    // An address with no balance entry keeps the zero balance the row was built with.
    if (auto it = balances.find(a.scripthash); it != balances.end()) row.balance = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

size_t ZUTWallet::address_count() const {
  std::lock_guard lock(_mutex);
  return _book.entries().size();
}

std::optional<std::string> ZUTWallet::mnemonic() const {
  std::lock_guard lock(_mutex);
  return _book.mnemonic();
}

uint32_t ZUTWallet::receive_index() const {
  std::lock_guard lock(_mutex);
  return _book.counter(false);
}

uint32_t ZUTWallet::change_index() const {
  std::lock_guard lock(_mutex);
  return _book.counter(true);
}

std::vector<std::string> ZUTWallet::_scripthashes() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  out.reserve(_book.entries().size());
  for (const auto& a : _book.entries()) out.push_back(a.scripthash);
  return out;
}

std::optional<std::string> ZUTWallet::_address_of_scripthash(const std::string& scripthash) const {
  std::lock_guard lock(_mutex);
  const std::string* address = _book.address_of(scripthash);
  if (!address) return std::nullopt;
  return *address;
}

// ---- State written by synchronisation ---------------------------------------------------------

bool ZUTWallet::_replace_address_state(const std::string& scripthash, const Balance& balance,
                                       const std::vector<UTXO>& utxos, std::optional<std::vector<HistoryEntry>> history,
                                       bool require_known) {
  // One lock covers the lookup and the replacement, so an address cannot be removed between the
  // two.
  std::lock_guard lock(_mutex);
  const std::string* known = _book.address_of(scripthash);
  // A reading can arrive after its address was removed. With `require_known` it is dropped and the
  // state stays untouched; otherwise it is stored and marked as unknown. The return value tells
  // the caller which addresses were the wallet's own.
  if (require_known && !known) return false;
  const std::string addr = known ? *known : std::string();
  Bytes script;
  if (const AddressInfo* info = _book.find(addr)) script = info->script;
  _state.replace(scripthash, addr, script, known != nullptr, balance, utxos, std::move(history));
  return known != nullptr;
}

void ZUTWallet::_dedup_utxos() {
  std::lock_guard lock(_mutex);
  _state.dedup_utxos();
}

// Books a sent transaction into the state straight from its own inputs and outputs, without asking
// a server. Inputs become spent coins and outputs that pay the wallet become received ones, all
// handed over in one call.
void ZUTWallet::apply_sent(const Transaction& tx) {
  // Hashes outside the lock; the book is read inside it.
  const std::string txid = tx.txid();
  std::vector<std::string> input_sh, output_sh;
  // An input without its coin attached still adds an empty entry, so that position k in this list
  // matches input k in the loop below.
  for (const auto& i : tx.inputs) input_sh.push_back(i.utxo ? script_to_scripthash(i.utxo->script) : std::string());
  for (const auto& o : tx.outputs) output_sh.push_back(script_to_scripthash(o.script));

  std::lock_guard lock(_mutex);
  std::vector<SyncedState::Spent> spent;
  for (size_t k = 0; k < tx.inputs.size(); ++k) {
    // Every input is passed on, even one whose owner is unknown. Its outpoint still identifies the
    // coin, and only the scripthash is left empty.
    const bool known = !input_sh[k].empty() && _book.address_of(input_sh[k]);
    spent.push_back({tx.inputs[k].txid, tx.inputs[k].vout, known ? input_sh[k] : std::string()});
  }
  std::vector<SyncedState::Received> received;
  // The output's position is its vout and must survive the skipping. With the recipient at 0 and
  // change at 1, `received` holds a single entry whose vout is 1.
  for (size_t k = 0; k < tx.outputs.size(); ++k) {
    const std::string* address = _book.address_of(output_sh[k]);
    if (!address) continue;
    const AddressInfo* info = _book.find(*address);
    if (!info) continue;
    received.push_back({static_cast<uint32_t>(k), tx.outputs[k].value, output_sh[k], *address, info->script});
  }
  _state.apply_sent(txid, spent, received);
}

std::vector<HistoryEntry> ZUTWallet::_get_history_for_sh(const std::string& scripthash) const {
  std::lock_guard lock(_mutex);
  return _state.history(scripthash);
}

void ZUTWallet::_mark_subscribed(const std::string& scripthash) {
  std::lock_guard lock(_mutex);
  // The address may have been removed while the subscription was under way, so a scripthash the
  // book no longer knows is not marked.
  if (_book.address_of(scripthash)) _state.mark_subscribed(scripthash);
}

bool ZUTWallet::_is_synced(const std::string& scripthash) const {
  std::lock_guard lock(_mutex);
  return _state.is_synced(scripthash);
}

std::set<std::string> ZUTWallet::_subscribed() const {
  std::lock_guard lock(_mutex);
  return _state.subscribed();
}

// An empty result means no answer is stored for this txid, which is different from a stored false.
std::optional<bool> ZUTWallet::_cached_coinbase(const std::string& txid) const {
  std::lock_guard lock(_mutex);
  return _state.cached_coinbase(txid);
}

void ZUTWallet::_cache_coinbase(const std::string& txid, bool is_coinbase) {
  std::lock_guard lock(_mutex);
  _state.cache_coinbase(txid, is_coinbase);
}

// ---- Synchronisation and look-ahead -----------------------------------------------------------

asio::awaitable<void> ZUTWallet::sync(NetworkManager& net_manager) { return _sync.sync(net_manager); }

// The coroutine calls are passed on without taking the mutex. A guard here would be released on
// return, before the awaitable starts to run, and would protect nothing.
asio::awaitable<bool> ZUTWallet::_sync_scripthash(NetworkManager& net_manager, std::string scripthash) {
  return _sync._sync_scripthash(net_manager, std::move(scripthash));
}

asio::awaitable<std::vector<std::string>> ZUTWallet::sync_addresses(NetworkManager& net_manager,
                                                                    std::vector<std::string> addresses) {
  return _sync.sync_addresses(net_manager, std::move(addresses));
}

asio::awaitable<bool> ZUTWallet::_is_coinbase(NetworkManager& net_manager, std::string txid, int64_t height) {
  return _sync._is_coinbase(net_manager, std::move(txid), height);
}

asio::awaitable<void> ZUTWallet::_on_tx_update(std::string scripthash, Json status) {
  return _sync._on_tx_update(std::move(scripthash), std::move(status));
}

LoopSemaphore& ZUTWallet::_lock(const asio::any_io_executor& ex) { return _sync._lock(ex); }

asio::awaitable<ZUTWallet::LookAhead> ZUTWallet::_look_ahead(NetworkManager& net_manager) {
  return _sync._look_ahead(net_manager);
}

std::pair<uint32_t, uint32_t> ZUTWallet::_look_ahead_due() const { return _sync._look_ahead_due(); }

bool ZUTWallet::_take_restore_notice() { return _sync._take_restore_notice(); }

void ZUTWallet::_detach_loop() { _sync._detach_loop(); }

// ---- Balances and coin selection --------------------------------------------------------------

std::unordered_map<std::string, Balance> ZUTWallet::balances() const {
  std::lock_guard lock(_mutex);
  return _state.balances();
}

size_t ZUTWallet::utxo_count() const {
  std::lock_guard lock(_mutex);
  return _state.utxos().size();
}

int64_t ZUTWallet::balance_confirmed() const {
  std::lock_guard lock(_mutex);
  return _state.balance_confirmed();
}

int64_t ZUTWallet::balance_unconfirmed() const {
  std::lock_guard lock(_mutex);
  return _state.balance_unconfirmed();
}

// Both parts are read under one lock, so the total belongs to one state; two separate calls could
// have an update between them. The saturating sum keeps extreme readings from overflowing.
int64_t ZUTWallet::balance_total() const {
  std::lock_guard lock(_mutex);
  return add_sat(_state.balance_confirmed(), _state.balance_unconfirmed());
}

int64_t ZUTWallet::balance_immature(int64_t current_height) const {
  std::lock_guard lock(_mutex);
  return _state.balance_immature(current_height);
}

int64_t ZUTWallet::balance_spendable(int64_t current_height) const {
  std::lock_guard lock(_mutex);
  return _state.balance_spendable(current_height);
}

std::vector<std::pair<UTXO, int64_t>> ZUTWallet::immature_utxos(int64_t current_height) const {
  std::lock_guard lock(_mutex);
  return _state.immature_utxos(current_height);
}

std::string ZUTWallet::format_amount(int64_t amount) {
  // Integer arithmetic: a double would round amounts above 2^53 base units.
  bool negative = amount < 0;
  // Negated as an unsigned number, because the lowest int64_t has no positive counterpart and
  // negating it directly would overflow.
  uint64_t mag = negative ? uint64_t(0) - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  char buf[48];
  // The remainder is padded to eight digits, as COIN is 10^8 base units: 150000000 gives
  // "1.50000000 ZUT" and -5 gives "-0.00000005 ZUT". The sign is printed apart, since -5 / COIN
  // alone would lose it.
  std::snprintf(buf, sizeof buf, "%s%llu.%08llu ZUT", negative ? "-" : "", static_cast<unsigned long long>(mag / COIN),
                static_cast<unsigned long long>(mag % COIN));
  return buf;
}

std::vector<UTXO> ZUTWallet::utxos() const {
  std::lock_guard lock(_mutex);
  return _state.utxos();
}

// Decided by the script alone, so it needs neither the book nor the lock.
AddressKind ZUTWallet::utxo_type(const UTXO& utxo) { return script_kind(utxo.script); }

std::map<AddressKind, int64_t> ZUTWallet::balance_by_type(int64_t current_height) const {
  std::lock_guard lock(_mutex);
  return _state.balance_by_type(current_height);
}

// The coins are returned as copies and this const call reserves none of them. It is apply_sent
// that reports them as spent.
std::vector<UTXO> ZUTWallet::get_utxos_for_amount(int64_t amount, int64_t fee, int64_t current_height,
                                                  const std::optional<AddressKind>& coin_type) const {
  std::lock_guard lock(_mutex);
  return _state.utxos_for_amount(amount, fee, current_height, coin_type);
}

std::vector<UTXO> ZUTWallet::eligible_utxos(int64_t current_height, const std::optional<AddressKind>& coin_type) const {
  std::lock_guard lock(_mutex);
  return _state.eligible(current_height, coin_type);
}

std::vector<std::pair<int, int64_t>> ZUTWallet::selection_candidates(
    int64_t current_height, const std::optional<AddressKind>& coin_type) const {
  std::lock_guard lock(_mutex);
  return _state.selection_candidates(current_height, coin_type);
}

// ---- Labels ------------------------------------------------------------------------------------

void ZUTWallet::set_label(LabelKind kind, const std::string& ref, const std::string& label) {
  // This check and the next step use only the arguments and the network, so they run before the
  // lock and a bad label or reference changes nothing.
  if (auto problem = label_problem(label)) throw InvalidValue(*problem);
  // Stored under the normalised reference, so that different spellings of one reference share a
  // label.
  const std::string normal = normalize_label_ref(kind, ref, network);
  std::lock_guard lock(_mutex);
  if (!_labels.put(kind, normal, label)) throw InvalidValue("The wallet holds too many labels");
}

std::string ZUTWallet::address_label(const std::string& address) const {
  std::lock_guard lock(_mutex);
  // Looked up exactly as given, while set_label stores the normalised form, so the address has to
  // arrive in that form. The same holds for tx_label.
  return _labels.get(LabelKind::addr, address);
}

std::string ZUTWallet::tx_label(const std::string& txid) const {
  std::lock_guard lock(_mutex);
  return _labels.get(LabelKind::tx, txid);
}

std::string ZUTWallet::output_label(const std::string& txid, uint32_t vout) const {
  std::lock_guard lock(_mutex);
  // The key is the txid, a colon and the decimal vout, as in "<txid>:1". It has to match what
  // normalize_label_ref produces for an output.
  return _labels.get(LabelKind::output, txid + ":" + std::to_string(vout));
}

std::vector<LabelRecord> ZUTWallet::labels() const {
  std::vector<LabelRecord> out;
  {
    std::lock_guard lock(_mutex);
    out = _labels.records();
  }
  // Sorting works on the private copy after the lock is released, so a long list does not hold up
  // other callers.
  sort_labels(out);
  return out;
}

std::unordered_map<std::string, std::string> ZUTWallet::labels_of(LabelKind kind) const {
  std::lock_guard lock(_mutex);
  return _labels.of(kind);
}

uint64_t ZUTWallet::labels_generation() const {
  std::lock_guard lock(_mutex);
  return _labels.generation();
}

size_t ZUTWallet::label_conflicts(const std::vector<LabelRecord>& records) const {
  std::lock_guard lock(_mutex);
  return _labels.conflicts(records);
}

size_t ZUTWallet::labels_listed(const std::vector<LabelRecord>& records) const {
  std::lock_guard lock(_mutex);
  return _labels.listed(records);
}

// All records go in under one lock, so no other label change falls between them.
ZUTWallet::LabelMerge ZUTWallet::merge_labels(const std::vector<LabelRecord>& records, bool replace) {
  std::lock_guard lock(_mutex);
  return _labels.merge(records, replace);
}

size_t ZUTWallet::remove_labels(const std::vector<LabelRecord>& records) {
  std::lock_guard lock(_mutex);
  return _labels.remove(records);
}

}  // namespace zut
