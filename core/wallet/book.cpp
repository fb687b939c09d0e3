// The address book: making wallets, the three generators, receive and change addresses, removal,
// and the per-address state that synchronisation replaces.
#include <algorithm>
#include <set>

#include "core/network.h"
#include "core/wallet.h"
#include "core/wallet/loop_semaphore.h"  // the constructor needs the lock type whole

namespace zut {

namespace {

constexpr uint32_t LEGACY_PURPOSE = 44;
constexpr uint32_t SEGWIT_PURPOSE = 84;

AddressKind kind_of_purpose(uint32_t purpose) {
  return purpose == SEGWIT_PURPOSE ? AddressKind::p2wpkh : AddressKind::p2pkh;
}

}  // namespace

ZUTWallet::ZUTWallet(const NetworkParams& network_) : network(network_) {}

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
  if (auto problem = mnemonic_problem(phrase)) throw InvalidValue("Invalid mnemonic: " + *problem);
  auto wallet = std::make_unique<ZUTWallet>(network);
  wallet->_init_from_mnemonic(phrase);
  wallet->_restore_notice = true;  // its post-quantum keys, if it had any, are not in the phrase
  return wallet;
}

void ZUTWallet::_init_from_mnemonic(const std::string& mnemonic) {
  std::lock_guard lock(_mutex);
  _mnemonic = mnemonic;
  _hd_root = HDKey::from_seed(mnemonic_to_seed(mnemonic, ""));
  _chain_nodes.clear();
  _generate_addresses(10, false);
  _generate_addresses(3, true);
}

// ---- HD derivation ----------------------------------------------------------------------------

const HDKey& ZUTWallet::_chain_node(uint32_t purpose, uint32_t chain) {
  auto it = _chain_nodes.find({purpose, chain});
  if (it != _chain_nodes.end()) return it->second;
  if (!_hd_root) throw InternalError("The wallet has no recovery phrase");
  HDKey node = _hd_root->derive("m/" + std::to_string(purpose) + "'/" + std::to_string(network.bip44_coin) + "'/0'/" +
                                std::to_string(chain));
  return _chain_nodes.emplace(std::pair{purpose, chain}, std::move(node)).first->second;
}

AddressInfo ZUTWallet::_hd_address(uint32_t purpose, uint32_t index, bool change) {
  return _hd_address_from(_chain_node(purpose, change ? 1 : 0), purpose, index, change);
}

AddressInfo ZUTWallet::_hd_address_from(const HDKey& chain_node, uint32_t purpose, uint32_t index, bool change) const {
  // Indexes at or above 2^31 would silently become hardened steps.
  if (index >= HARDENED) throw InvalidValue("Address index out of range: " + std::to_string(index));
  uint32_t chain = change ? 1 : 0;
  HDKey node = chain_node.child(index);
  AddressInfo info;
  info.address = purpose == SEGWIT_PURPOSE ? pubkey_to_p2wpkh_address(node.pubkey, network)
                                           : pubkey_to_p2pkh_address(node.pubkey, network);
  info.script = address_to_script(info.address, network);
  info.scripthash = script_to_scripthash(info.script);
  info.privkey = std::move(node.privkey);
  info.pubkey = std::move(node.pubkey);
  info.path = "m/" + std::to_string(purpose) + "'/" + std::to_string(network.bip44_coin) + "'/0'/" +
              std::to_string(chain) + "/" + std::to_string(index);
  info.addr_type = kind_of_purpose(purpose);
  info.is_change = change;
  info.index = index;
  return info;
}

// ---- Book primitives --------------------------------------------------------------------------

void ZUTWallet::_enter(AddressInfo info) {
  _scripthash_to_addr[info.scripthash] = info.address;
  auto it = _address_pos.find(info.address);
  if (it != _address_pos.end()) {
    _addresses[it->second] = std::move(info);
    return;
  }
  _address_pos.emplace(info.address, _addresses.size());
  _addresses.push_back(std::move(info));
}

void ZUTWallet::_erase_address(const std::string& address) {
  auto it = _address_pos.find(address);
  if (it == _address_pos.end()) return;
  size_t pos = it->second;
  _scripthash_to_addr.erase(_addresses[pos].scripthash);
  _addresses.erase(_addresses.begin() + static_cast<std::ptrdiff_t>(pos));
  _address_pos.erase(it);
  for (size_t i = pos; i < _addresses.size(); ++i) _address_pos[_addresses[i].address] = i;
}

bool ZUTWallet::_has_kind(AddressKind addr_type) const {
  return std::any_of(_addresses.begin(), _addresses.end(),
                     [&](const AddressInfo& a) { return a.addr_type == addr_type; });
}

std::string ZUTWallet::_last_of(AddressKind addr_type, bool change) const {
  for (auto it = _addresses.rbegin(); it != _addresses.rend(); ++it)
    if (it->addr_type == addr_type && it->is_change == change) return it->address;
  throw InternalError("No " + std::string(kind_name(addr_type)) + " address was made");
}

bool ZUTWallet::_is_used(const std::string& scripthash) const {
  auto it = _history.find(scripthash);
  return it != _history.end() && !it->second.empty();
}

// ---- Generators -------------------------------------------------------------------------------

void ZUTWallet::_generate_hd(uint32_t purpose, uint32_t count, bool change) {
  std::lock_guard lock(_mutex);
  uint32_t& counter = change ? _change_index : _receive_index;
  uint32_t start = counter;
  if (count > HARDENED - start) throw InvalidValue("Address index out of range");
  for (uint32_t i = start; i < start + count; ++i) _enter(_hd_address(purpose, i, change));
  counter = start + count;
}

void ZUTWallet::_generate_addresses(uint32_t count, bool change) { _generate_hd(LEGACY_PURPOSE, count, change); }

void ZUTWallet::_generate_segwit_addresses(uint32_t count, bool change) { _generate_hd(SEGWIT_PURPOSE, count, change); }

void ZUTWallet::_generate_pq_addresses(uint32_t count, bool change) {
  if (!is_pq_available())
    throw MissingLibrary(
        "The ML-DSA-44 library is not installed: post-quantum addresses need liboqs (install liboqs "
        "with ML-DSA-44 enabled, or the ZUT ML-DSA-44 module beside the program)");
  // Keys are made before the lock: key generation is the slow part and needs no wallet state.
  std::vector<AddressInfo> made;
  for (uint32_t n = 0; n < count; ++n) {
    auto [priv, pub] = generate_pq_keypair();
    AddressInfo info;
    info.address = pubkey_to_pq_address(pub, network);
    info.script = address_to_script(info.address, network);
    info.scripthash = script_to_scripthash(info.script);
    info.privkey = std::move(priv);
    info.pubkey = std::move(pub);
    info.path = "pq/independent";
    info.addr_type = AddressKind::p2pq;
    info.is_change = change;
    info.index = 0;
    made.push_back(std::move(info));
  }
  std::lock_guard lock(_mutex);
  for (auto& info : made) _enter(std::move(info));
}

// ---- Receive, change, creation, removal -------------------------------------------------------

std::string ZUTWallet::get_receive_address() {
  std::lock_guard lock(_mutex);
  auto fresh = [&]() -> std::optional<std::string> {
    for (const auto& a : _addresses) {
      if (a.is_change || _is_used(a.scripthash)) continue;
      if (a.addr_type == AddressKind::p2pq && !_on_disk.count(a.address)) continue;
      auto b = _balances.find(a.scripthash);
      if (b != _balances.end() && (b->second.confirmed != 0 || b->second.unconfirmed != 0)) continue;
      return a.address;
    }
    return std::nullopt;
  };
  if (auto found = fresh()) return *found;
  _generate_addresses(5, false);
  if (auto found = fresh()) return *found;
  throw InternalError("No fresh receive address after generating five");
}

std::string ZUTWallet::get_change_address(AddressKind addr_type) {
  std::lock_guard lock(_mutex);
  if (!_pending_change) _pending_change.emplace();
  for (const auto& a : _addresses) {
    if (a.is_change && a.addr_type == addr_type && !_pending_change->count(a.address) && !_is_used(a.scripthash)) {
      _pending_change->insert(a.address);
      return a.address;
    }
  }
  std::string made = new_address(addr_type, true);
  _pending_change->insert(made);
  return made;
}

void ZUTWallet::release_change(const Bytes& script) {
  std::lock_guard lock(_mutex);
  auto it = _scripthash_to_addr.find(script_to_scripthash(script));
  if (it != _scripthash_to_addr.end() && _pending_change) _pending_change->erase(it->second);
}

std::string ZUTWallet::new_address(AddressKind addr_type, bool change) {
  std::lock_guard lock(_mutex);
  if (addr_type == AddressKind::p2wpkh || addr_type == AddressKind::p2pq) {
    bool segwit = addr_type == AddressKind::p2wpkh;
    auto generate = [&](uint32_t count, bool chg) {
      segwit ? _generate_segwit_addresses(count, chg) : _generate_pq_addresses(count, chg);
    };
    if (!_has_kind(addr_type) && !change) {
      // The first request for a kind makes a small batch of both chains.
      generate(5, false);
      generate(2, true);
      return _last_of(addr_type, false);
    }
    generate(1, change);
    return _last_of(addr_type, change);
  }
  _generate_addresses(1, change);
  return _last_of(AddressKind::p2pkh, change);
}

std::vector<std::string> ZUTWallet::get_all_addresses() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const auto& a : _addresses)
    if (!a.is_change) out.push_back(a.address);
  return out;
}

std::optional<AddressInfo> ZUTWallet::get_address_info(const std::string& address) const {
  std::lock_guard lock(_mutex);
  auto it = _address_pos.find(address);
  if (it == _address_pos.end()) return std::nullopt;
  return _addresses[it->second];
}

bool ZUTWallet::is_mine(const std::string& address) const {
  std::lock_guard lock(_mutex);
  return _address_pos.count(address) > 0;
}

void ZUTWallet::remove_address(const std::string& address) {
  std::lock_guard lock(_mutex);
  auto it = _address_pos.find(address);
  if (it == _address_pos.end()) throw InvalidValue("Address not found in wallet");
  if (std::any_of(_utxos.begin(), _utxos.end(), [&](const UTXO& u) { return u.address == address; }))
    throw InvalidValue("Address has UTXOs — refusing to delete");
  _balances.erase(_addresses[it->second].scripthash);
  _synced_scripthashes.erase(_addresses[it->second].scripthash);
  _erase_address(address);
}

std::vector<std::string> ZUTWallet::unsaved_addresses(AddressKind addr_type) const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  for (const auto& a : _addresses)
    if (a.addr_type == addr_type && !_on_disk.count(a.address)) out.push_back(a.address);
  return out;
}

std::vector<std::string> ZUTWallet::discard_unsaved(const std::vector<std::string>& addresses) {
  std::lock_guard lock(_mutex);
  std::vector<std::string> dropped;
  for (const auto& address : addresses) {
    auto it = _address_pos.find(address);
    if (it == _address_pos.end() || _on_disk.count(address)) continue;
    const std::string scripthash = _addresses[it->second].scripthash;
    if (_is_used(scripthash)) continue;
    if (auto b = _balances.find(scripthash); b != _balances.end() && (b->second.confirmed || b->second.unconfirmed))
      continue;
    if (std::any_of(_utxos.begin(), _utxos.end(), [&](const UTXO& u) { return u.address == address; })) continue;
    _balances.erase(scripthash);
    _history.erase(scripthash);
    _synced_scripthashes.erase(scripthash);
    _subscribed_scripthashes.erase(scripthash);
    if (_pending_change) _pending_change->erase(address);
    _erase_address(address);
    dropped.push_back(address);
  }
  return dropped;
}

std::vector<HistoryEntry> ZUTWallet::_get_history_for_sh(const std::string& scripthash) const {
  std::lock_guard lock(_mutex);
  auto it = _history.find(scripthash);
  return it == _history.end() ? std::vector<HistoryEntry>{} : it->second;
}

std::vector<AddressInfo> ZUTWallet::addresses() const {
  std::lock_guard lock(_mutex);
  return _addresses;
}

std::unordered_map<std::string, Balance> ZUTWallet::balances() const {
  std::lock_guard lock(_mutex);
  return _balances;
}

size_t ZUTWallet::address_count() const {
  std::lock_guard lock(_mutex);
  return _addresses.size();
}

size_t ZUTWallet::utxo_count() const {
  std::lock_guard lock(_mutex);
  return _utxos.size();
}

std::optional<std::string> ZUTWallet::mnemonic() const {
  std::lock_guard lock(_mutex);
  return _mnemonic;
}

uint32_t ZUTWallet::receive_index() const {
  std::lock_guard lock(_mutex);
  return _receive_index;
}

uint32_t ZUTWallet::change_index() const {
  std::lock_guard lock(_mutex);
  return _change_index;
}

// ---- State written by synchronisation ---------------------------------------------------------

bool ZUTWallet::_replace_address_state(const std::string& scripthash, const Balance& balance,
                                       const std::vector<UTXO>& utxos, std::optional<std::vector<HistoryEntry>> history,
                                       bool require_known) {
  std::lock_guard lock(_mutex);
  auto known = _scripthash_to_addr.find(scripthash);
  if (require_known && known == _scripthash_to_addr.end()) return false;
  const std::string addr = known == _scripthash_to_addr.end() ? std::string() : known->second;
  Bytes script;
  if (auto pos = _address_pos.find(addr); pos != _address_pos.end()) script = _addresses[pos->second].script;

  _balances[scripthash] = balance;
  std::erase_if(_utxos, [&](const UTXO& u) { return u.address == addr; });
  // Each outpoint once, also when a reply repeats it or names one another address holds. A scan
  // without copies: a reply holds a few outputs, the wallet many.
  const auto held = [this](const UTXO& u) {
    return std::any_of(_utxos.begin(), _utxos.end(),
                       [&](const UTXO& h) { return h.vout == u.vout && h.txid == u.txid; });
  };
  for (const UTXO& u : utxos) {
    if (held(u)) continue;
    UTXO entry = u;
    entry.address = addr;
    entry.script = script;
    entry.confirmations = 0;
    _utxos.push_back(std::move(entry));
  }
  if (history) {
    _history[scripthash] = std::move(*history);
    if (known != _scripthash_to_addr.end()) _synced_scripthashes.insert(scripthash);
  }
  return known != _scripthash_to_addr.end();
}

void ZUTWallet::_dedup_utxos() {
  std::lock_guard lock(_mutex);
  std::set<std::pair<std::string, uint32_t>> seen;
  std::erase_if(_utxos, [&](const UTXO& u) { return !seen.emplace(u.txid, u.vout).second; });
}

std::vector<std::string> ZUTWallet::_scripthashes() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  out.reserve(_addresses.size());
  for (const auto& a : _addresses) out.push_back(a.scripthash);
  return out;
}

std::optional<std::string> ZUTWallet::_address_of_scripthash(const std::string& scripthash) const {
  std::lock_guard lock(_mutex);
  auto it = _scripthash_to_addr.find(scripthash);
  if (it == _scripthash_to_addr.end()) return std::nullopt;
  return it->second;
}

void ZUTWallet::_mark_subscribed(const std::string& scripthash) {
  std::lock_guard lock(_mutex);
  if (_scripthash_to_addr.count(scripthash)) _subscribed_scripthashes.insert(scripthash);
}

bool ZUTWallet::_is_synced(const std::string& scripthash) const {
  std::lock_guard lock(_mutex);
  return _synced_scripthashes.count(scripthash) > 0;
}

std::set<std::string> ZUTWallet::_subscribed() const {
  std::lock_guard lock(_mutex);
  return _subscribed_scripthashes;
}

std::optional<bool> ZUTWallet::_cached_coinbase(const std::string& txid) const {
  std::lock_guard lock(_mutex);
  auto it = _coinbase_cache.find(txid);
  if (it == _coinbase_cache.end()) return std::nullopt;
  return it->second;
}

void ZUTWallet::_cache_coinbase(const std::string& txid, bool is_coinbase) {
  std::lock_guard lock(_mutex);
  _coinbase_cache[txid] = is_coinbase;
}

}  // namespace zut
