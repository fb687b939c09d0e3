// The address book: the recovery phrase and its HD chains, the counters, the post-quantum key
// pairs, the change addresses handed out, and which addresses a save or a checked backup holds.
//
// A plain part of ZUTWallet: the wallet's one mutex guards it, and only the wallet (and its
// other parts, under that mutex) calls it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/crypto.h"
#include "core/records.h"

namespace zut {

class AddressBook {
 public:
  static constexpr uint32_t LEGACY_PURPOSE = 44;
  static constexpr uint32_t SEGWIT_PURPOSE = 84;

  explicit AddressBook(const NetworkParams& network);

  // Takes the phrase (as it is) and makes the first 10 receiving and 3 change legacy addresses.
  void init_from_mnemonic(const std::string& mnemonic);
  const std::optional<std::string>& mnemonic() const { return _mnemonic; }
  bool has_phrase() const { return _hd_root.has_value(); }

  // ---- Derivation ----
  // The chain node m/purpose'/coin'/0'/chain, derived once: each address then costs one step.
  // InternalError without a phrase.
  const HDKey& chain_node(uint32_t purpose, uint32_t chain);
  AddressInfo hd_address(uint32_t purpose, uint32_t index, bool change);
  // Reads only the network: safe without the wallet's mutex on a node copied out.
  AddressInfo hd_address_from(const HDKey& chain_node, uint32_t purpose, uint32_t index, bool change) const;
  // The entry of a post-quantum key pair; reads only the network, like hd_address_from.
  AddressInfo pq_address(Bytes privkey, Bytes pubkey, bool change) const;

  // ---- Entries, in book order ----
  const std::vector<AddressInfo>& entries() const { return _addresses; }
  const AddressInfo* find(const std::string& address) const;
  // The address of a scripthash of the book, or null.
  const std::string* address_of(const std::string& scripthash) const;
  // Enters an entry (replacing one of the same address where it stands) and its scripthash.
  void enter(AddressInfo info);
  void erase(const std::string& address);
  bool has_kind(AddressKind addr_type) const;
  // The last address of a kind and chain; InternalError when none was made.
  std::string last_of(AddressKind addr_type, bool change) const;

  // ---- Counters, generators, restoring ----
  uint32_t counter(bool change) const { return change ? _change_index : _receive_index; }
  void set_counters(uint32_t receive, uint32_t change);
  // Raises the counter of a chain to at least `at_least`.
  void raise_counter(bool change, uint32_t at_least);
  // Appends `count` HD addresses of one purpose at the chain's counter and moves it on.
  void generate_hd(uint32_t purpose, uint32_t count, bool change);
  // Enters the address at an index unless the book has it; the counters stay.
  void restore_hd(uint32_t purpose, uint32_t index, bool change);
  // Restores many (purpose, index, change) entries at once: derived in parallel, entered in order.
  void restore_hd_batch(const std::vector<std::tuple<uint32_t, uint32_t, bool>>& entries);
  // Keys are stored bytes: no ML-DSA-44 library is needed, and the pair is not cross-checked.
  void restore_pq(const Bytes& privkey, const Bytes& pubkey, bool change);

  // ---- Change hand-out: each change address at most once per wallet object ----
  bool handed_out(const std::string& address) const { return _pending_change.count(address) > 0; }
  void hand_out(const std::string& address) { _pending_change.insert(address); }
  void take_back(const std::string& address) { _pending_change.erase(address); }

  // ---- What a completed save (or the loaded file) and a checked backup hold ----
  // Marks are not the book: a save or a backup (const operations of the wallet) sets them.
  bool is_on_disk(const std::string& address) const { return _on_disk.count(address) > 0; }
  void mark_on_disk(const std::string& address) const { _on_disk.insert(address); }
  bool is_backed_up(const std::string& address) const { return _backed_up.count(address) > 0; }
  void mark_backed_up(const std::string& address) const { _backed_up.insert(address); }

 private:
  const NetworkParams _network;
  std::optional<HDKey> _hd_root;
  std::optional<std::string> _mnemonic;
  std::vector<AddressInfo> _addresses;                   // insertion order
  std::unordered_map<std::string, size_t> _address_pos;  // address → position in _addresses
  std::unordered_map<std::string, std::string> _scripthash_to_addr;
  uint32_t _receive_index = 0;
  uint32_t _change_index = 0;
  std::set<std::string> _pending_change;  // change addresses handed out
  mutable std::set<std::string> _on_disk;
  mutable std::set<std::string> _backed_up;  // post-quantum addresses only
  // Chain nodes m/purpose'/coin'/0'/chain, so each address costs one derivation step, not five.
  std::map<std::pair<uint32_t, uint32_t>, HDKey> _chain_nodes;
};

}  // namespace zut
