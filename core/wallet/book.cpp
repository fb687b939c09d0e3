// The address book: derivation, entries, counters and the three kinds of address.
#include "core/wallet/book.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/network.h"

namespace zut {

namespace {

AddressKind kind_of_purpose(uint32_t purpose) {
  return purpose == AddressBook::SEGWIT_PURPOSE ? AddressKind::p2wpkh : AddressKind::p2pkh;
}

}  // namespace

AddressBook::AddressBook(const NetworkParams& network) : _network(network) {}

void AddressBook::init_from_mnemonic(const std::string& mnemonic) {
  _mnemonic = mnemonic;
  _hd_root = HDKey::from_seed(mnemonic_to_seed(mnemonic, ""));
  // Cached nodes belong to the former root, so they must go before anything is derived from the
  // new one. Entries and counters are not reset: the indexes 0 to 9 and 0 to 2 made below hold for
  // a fresh book.
  _chain_nodes.clear();
  generate_hd(LEGACY_PURPOSE, 10, false);
  generate_hd(LEGACY_PURPOSE, 3, true);
}

// ---- HD derivation ----------------------------------------------------------------------------

const HDKey& AddressBook::chain_node(uint32_t purpose, uint32_t chain) {
  auto it = _chain_nodes.find({purpose, chain});
  if (it != _chain_nodes.end()) return it->second;
  if (!_hd_root) throw InternalError("The wallet has no recovery phrase");
  HDKey node = _hd_root->derive("m/" + std::to_string(purpose) + "'/" + std::to_string(_network.bip44_coin) + "'/0'/" +
                                std::to_string(chain));
  // The reference stays valid while other nodes are added, as a std::map does not move its
  // elements; init_from_mnemonic clears the map and ends it.
  return _chain_nodes.emplace(std::pair{purpose, chain}, std::move(node)).first->second;
}

AddressInfo AddressBook::hd_address(uint32_t purpose, uint32_t index, bool change) {
  return hd_address_from(chain_node(purpose, change ? 1 : 0), purpose, index, change);
}

AddressInfo AddressBook::hd_address_from(const HDKey& chain_node, uint32_t purpose, uint32_t index, bool change) const {
  // Indexes at or above 2^31 would silently become hardened steps.
  if (index >= HARDENED) throw InvalidValue("Address index out of range: " + std::to_string(index));
  uint32_t chain = change ? 1 : 0;
  HDKey node = chain_node.child(index);
  AddressInfo info;
  // This choice and kind_of_purpose must agree, or addr_type would not match the address. In both,
  // a purpose other than SEGWIT_PURPOSE means p2pkh.
  info.address = purpose == SEGWIT_PURPOSE ? pubkey_to_p2wpkh_address(node.pubkey, _network)
                                           : pubkey_to_p2pkh_address(node.pubkey, _network);
  info.script = address_to_script(info.address, _network);
  info.scripthash = script_to_scripthash(info.script);
  // The keys are moved out only now because the address above is made from node.pubkey.
  info.privkey = std::move(node.privkey);
  info.pubkey = std::move(node.pubkey);
  info.path = "m/" + std::to_string(purpose) + "'/" + std::to_string(_network.bip44_coin) + "'/0'/" +
              std::to_string(chain) + "/" + std::to_string(index);
  info.addr_type = kind_of_purpose(purpose);
  info.is_change = change;
  info.index = index;
  return info;
}

AddressInfo AddressBook::pq_address(Bytes privkey, Bytes pubkey, bool change) const {
  AddressInfo info;
  info.address = pubkey_to_pq_address(pubkey, _network);
  info.script = address_to_script(info.address, _network);
  info.scripthash = script_to_scripthash(info.script);
  info.privkey = std::move(privkey);
  info.pubkey = std::move(pubkey);
  // The pair is not derived from the phrase, so the path is a fixed text and the index is 0;
  // neither can be used to find the key again.
  info.path = "pq/independent";
  info.addr_type = AddressKind::p2pq;
  info.is_change = change;
  info.index = 0;
  return info;
}

// ---- Entries ----------------------------------------------------------------------------------

const AddressInfo* AddressBook::find(const std::string& address) const {
  auto it = _address_pos.find(address);
  // The pointer is into the vector: a later enter or erase can leave it dangling or on another
  // entry.
  return it == _address_pos.end() ? nullptr : &_addresses[it->second];
}

const std::string* AddressBook::address_of(const std::string& scripthash) const {
  auto it = _scripthash_to_addr.find(scripthash);
  return it == _scripthash_to_addr.end() ? nullptr : &it->second;
}

void AddressBook::enter(AddressInfo info) {
  _scripthash_to_addr[info.scripthash] = info.address;
  auto it = _address_pos.find(info.address);
  if (it != _address_pos.end()) {
    // The entry keeps its place, so the positions in _address_pos stay right.
    _addresses[it->second] = std::move(info);
    return;
  }
  // Must come before the push_back: the size is still the new entry's position, and info.address
  // has not been moved away.
  _address_pos.emplace(info.address, _addresses.size());
  _addresses.push_back(std::move(info));
}

void AddressBook::erase(const std::string& address) {
  auto it = _address_pos.find(address);
  if (it == _address_pos.end()) return;
  size_t pos = it->second;
  // The scripthash is read from the entry, so this must precede its removal.
  _scripthash_to_addr.erase(_addresses[pos].scripthash);
  _addresses.erase(_addresses.begin() + static_cast<std::ptrdiff_t>(pos));
  _address_pos.erase(it);
  // Later entries have moved down by one: erasing position 2 of 5 turns 3 and 4 into 2 and 3.
  // Without this, find would return the wrong entry.
  for (size_t i = pos; i < _addresses.size(); ++i) _address_pos[_addresses[i].address] = i;
}

bool AddressBook::has_kind(AddressKind addr_type) const {
  return std::any_of(_addresses.begin(), _addresses.end(),
                     [&](const AddressInfo& a) { return a.addr_type == addr_type; });
}

// Searches from the back of the book, so it gives the entry placed last, which need not have the
// highest index.
std::string AddressBook::last_of(AddressKind addr_type, bool change) const {
  for (auto it = _addresses.rbegin(); it != _addresses.rend(); ++it)
    if (it->addr_type == addr_type && it->is_change == change) return it->address;
  throw InternalError("No " + std::string(kind_name(addr_type)) + " address was made");
}

// ---- Counters, generators, restoring ----------------------------------------------------------

void AddressBook::set_counters(uint32_t receive, uint32_t change) {
  // Unlike raise_counter, this can also lower a counter.
  _receive_index = receive;
  _change_index = change;
}

void AddressBook::raise_counter(bool change, uint32_t at_least) {
  uint32_t& counter = change ? _change_index : _receive_index;
  counter = std::max(counter, at_least);
}

void AddressBook::generate_hd(uint32_t purpose, uint32_t count, bool change) {
  // One counter serves both purposes of a chain: with the receive counter at 10, two segwit
  // addresses get indexes 10 and 11, and the next legacy one gets 12.
  uint32_t& counter = change ? _change_index : _receive_index;
  uint32_t start = counter;
  // Written as a subtraction so that start + count cannot wrap around; it relies on start being at
  // most HARDENED.
  if (count > HARDENED - start) throw InvalidValue("Address index out of range");
  for (uint32_t i = start; i < start + count; ++i) enter(hd_address(purpose, i, change));
  // Moves on only after every address is entered. If a derivation throws, the counter stays, and a
  // repeat replaces the entries already made.
  counter = start + count;
}

void AddressBook::restore_hd(uint32_t purpose, uint32_t index, bool change) {
  AddressInfo info = hd_address(purpose, index, change);
  if (!_address_pos.count(info.address)) enter(std::move(info));
}

void AddressBook::restore_hd_batch(const std::vector<std::tuple<uint32_t, uint32_t, bool>>& entries) {
  // Fills the node cache before any thread starts, since chain_node writes to the map and the
  // workers read it without a lock. A missing phrase also throws here.
  for (const auto& [purpose, index, change] : entries) chain_node(purpose, change ? 1 : 0);
  // Each entry costs one child derivation, mostly its public key: large books use every core.
  std::vector<AddressInfo> infos(entries.size());
  auto work = [&](size_t first, size_t step, std::exception_ptr& failure) {
    try {
      // Workers take interleaved entries: with 4 of them, worker 1 handles 1, 5, 9 and so on. No
      // two write the same slot of infos, so no lock is needed.
      for (size_t i = first; i < entries.size(); i += step) {
        auto [purpose, index, change] = entries[i];
        infos[i] = hd_address_from(_chain_nodes.at({purpose, change ? 1u : 0u}), purpose, index, change);
      }
    } catch (...) {
      // An exception that left a thread's function would end the program, so it is kept for the
      // calling thread.
      failure = std::current_exception();
    }
  };
  // The lower bound of 1 covers hardware_concurrency returning 0 when the count is unknown; 16
  // cores give 8 workers.
  size_t workers = entries.size() < 512 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::exception_ptr> failures(workers);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w, workers, std::ref(failures[w]));
  // The calling thread does worker 0's share, so a small batch starts no thread at all.
  work(0, workers, failures[0]);
  for (auto& t : threads) t.join();
  // Rethrown only after all joins, as the threads use this function's locals. Nothing has been
  // entered yet, so a failed batch leaves the entries as they were.
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  // Entering in the given order on one thread keeps the book order the same for any number of
  // workers. Of duplicates, the first is kept.
  for (auto& info : infos)
    if (!_address_pos.count(info.address)) enter(std::move(info));
}

void AddressBook::restore_pq(const Bytes& privkey, const Bytes& pubkey, bool change) {
  // An address already in the book keeps its present keys and change flag.
  if (_address_pos.count(pubkey_to_pq_address(pubkey, _network))) return;
  enter(pq_address(privkey, pubkey, change));
}

}  // namespace zut
