// The wallet file: a plain header ("ZUTWallet" and the key-derivation version) followed by the
// encrypted JSON body. HD addresses are stored by chain and index, post-quantum ones by key pair.
// Here are the format (WalletFileFormat, body.h) and the wallet's saves, loads and backups through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/network.h"
#include "core/wallet.h"
#include "core/wallet/body.h"
#include "core/wallet/file.h"

namespace zut {

namespace fs = std::filesystem;

namespace {

constexpr int BODY_VERSION = 3;

[[noreturn]] void file_error(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// JSON string with every non-ASCII character as a \u escape, as other writers of this format
// render it: the same escapes as the request lines sent to the server.
void write_string(std::string& out, const std::string& s) { proto::write_json(out, Json(s)); }

const char* json_bool(bool b) { return b ? "true" : "false"; }

struct Damaged {};

uint32_t read_index(const nlohmann::json& v) {
  if (!v.is_number_integer()) throw Damaged{};
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u >= HARDENED) throw Damaged{};
    return static_cast<uint32_t>(u);
  }
  auto i = v.get<int64_t>();
  if (i < 0 || i >= static_cast<int64_t>(HARDENED)) throw Damaged{};
  return static_cast<uint32_t>(i);
}

const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Damaged{};
  return *it;
}

bool read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) throw Damaged{};
  return v.get<bool>();
}

Bytes read_key(const nlohmann::json& v, size_t size) {
  if (!v.is_string() || !is_hex(v.get_ref<const std::string&>(), 2 * size)) throw Damaged{};
  return from_hex(v.get_ref<const std::string&>());
}

const nlohmann::json* optional_array(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (!it->is_array()) throw Damaged{};
  return &*it;
}

std::vector<WalletBody::Hd> read_hd_list(const nlohmann::json& arr) {
  std::vector<WalletBody::Hd> out;
  out.reserve(arr.size());
  for (const auto& e : arr) {
    if (!e.is_object()) throw Damaged{};
    out.push_back({read_index(member(e, "index")), read_bool(member(e, "is_change"))});
  }
  return out;
}

// Saves to one file never interleave, across wallet objects too. Each resolved path remembers
// the sequence number of the newest snapshot on disk, so a slower save of an older snapshot never
// overwrites a newer one. Slots live as long as the program: a slot freed between two saves
// would forget that number.
struct FileSlot {
  std::mutex mutex;
  uint64_t written_seq = 0;
};

std::atomic<uint64_t> save_sequence{0};

FileSlot& file_slot(const fs::path& resolved) {
  static std::mutex registry_mutex;
  static std::map<std::string, FileSlot> registry;
  std::lock_guard lock(registry_mutex);
  return registry[resolved.string()];
}

void read_exactly(int fd, uint8_t* data, size_t size, size_t& got, const fs::path& path) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) file_error("Cannot read wallet file", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
}

// The header is checked before anything else is read, and no more than MAX_FILE_SIZE bytes are
// ever read: a huge or endless file is refused at once.
Bytes read_file(const fs::path& path, FileId& id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) file_error("Cannot open wallet file", path, errno);
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) file_error("Cannot read wallet file", path, errno);
  if (S_ISDIR(st.st_mode)) file_error("Cannot read wallet file", path, EISDIR);
  Bytes data(WALLET_HEADER_SIZE);
  size_t got = 0;
  read_exactly(fd, data.data(), WALLET_HEADER_SIZE, got, path);
  data.resize(got);
  wallet_file_version(data);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > WalletFileFormat::MAX_FILE_SIZE)
    throw InvalidValue("Not a valid ZUT wallet file");
  uint8_t buf[65536];
  for (;;) {
    read_exactly(fd, buf, sizeof buf, got, path);
    if (data.size() + got > WalletFileFormat::MAX_FILE_SIZE) throw InvalidValue("Not a valid ZUT wallet file");
    data.insert(data.end(), buf, buf + got);
    if (got < sizeof buf) break;
  }
  if (::fstat(fd, &st) != 0) file_error("Cannot read wallet file", path, errno);
  id = file_id(st);
  return data;
}

}  // namespace

int wallet_file_version(ByteView header) {
  if (header.size() < WALLET_HEADER_SIZE ||
      !std::equal(WalletFileFormat::MAGIC.begin(), WalletFileFormat::MAGIC.end(), header.begin()))
    throw InvalidValue("Not a valid ZUT wallet file");
  return header[WalletFileFormat::MAGIC.size()];
}

WalletBody parse_wallet_body(ByteView plain) {
  try {
    auto doc = nlohmann::json::parse(plain.begin(), plain.end());
    if (!doc.is_object()) throw Damaged{};
    WalletBody body;
    const auto& mnemonic = member(doc, "mnemonic");
    if (!mnemonic.is_string()) throw Damaged{};
    body.mnemonic = mnemonic.get<std::string>();
    if (auto it = doc.find("network"); it != doc.end()) {
      if (!it->is_string()) throw Damaged{};
      body.network = it->get<std::string>();
    }
    if (doc.contains("receive_index")) body.receive_index = read_index(doc["receive_index"]);
    if (doc.contains("change_index")) body.change_index = read_index(doc["change_index"]);
    if (auto* legacy = optional_array(doc, "legacy_addrs")) {
      body.legacy = read_hd_list(*legacy);
    } else {
      // An older body regenerates addresses up to its counters: bound that work.
      uint64_t extra = uint64_t{std::max<uint32_t>(body.receive_index.value_or(10), 10) - 10} +
                       (std::max<uint32_t>(body.change_index.value_or(3), 3) - 3);
      if (extra > WalletFileFormat::MAX_LEGACY_REGENERATE) throw Damaged{};
    }
    if (auto* segwit = optional_array(doc, "segwit_addrs")) body.segwit = read_hd_list(*segwit);
    if (auto* pq = optional_array(doc, "pq_addrs")) {
      for (const auto& e : *pq) {
        if (!e.is_object()) throw Damaged{};
        body.pq.push_back({read_key(member(e, "privkey"), MLDSA44_PRIVKEY_SIZE),
                           read_key(member(e, "pubkey"), MLDSA44_PUBKEY_SIZE), read_bool(member(e, "is_change"))});
      }
    }
    if (auto* marks = optional_array(doc, "pq_backed_up")) {
      body.pq_backed_up.emplace();
      for (const auto& e : *marks) {
        if (!e.is_string()) throw Damaged{};
        body.pq_backed_up->push_back(e.get<std::string>());
      }
    }
    if (auto* labels = optional_array(doc, "labels")) {
      body.labels.reserve(labels->size());
      for (const auto& e : *labels) {
        if (!e.is_object()) throw Damaged{};
        const auto& type = member(e, "type");
        const auto& ref = member(e, "ref");
        const auto& label = member(e, "label");
        if (!type.is_string() || !ref.is_string() || !label.is_string()) throw Damaged{};
        const auto kind = label_kind_of(type.get_ref<const std::string&>());
        if (!kind) throw Damaged{};
        body.labels.push_back({*kind, ref.get<std::string>(), label.get<std::string>()});
      }
    }
    return body;
  } catch (const Damaged&) {
  } catch (const nlohmann::json::exception&) {
  }
  throw InvalidValue("Wallet file is damaged");
}

std::optional<std::string> network_refusal(std::string_view file_network, std::string_view network) {
  if (file_network == network) return std::nullopt;
  // The window and the CLI reach these two networks, told apart by the one flag: name it.
  if (file_network == ZUT_DEVNET.name) return "This wallet file is for " + ZUT_DEVNET.name + ": open it with --devnet";
  if (file_network == ZUT_MAINNET.name && network == ZUT_DEVNET.name)
    return "This wallet file is for " + ZUT_MAINNET.name + ": open it without --devnet";
  const std::string here = " (this wallet program runs on " + std::string(network) + ")";
  if (file_network == ZUT_MAINNET.name || file_network == ZUT_TESTNET.name)
    return "This wallet file is for " + std::string(file_network) + here;
  // The name comes from the file: printable ASCII only, and short.
  constexpr size_t SHOWN = 32;
  std::string shown;
  for (char c : file_network.substr(0, SHOWN)) shown += c >= 0x20 && c < 0x7f ? c : '?';
  if (file_network.size() > SHOWN) shown += "...";
  return "This wallet file is for an unknown network \"" + shown + "\"" + here;
}

std::string write_wallet_body(const WalletBody& body, std::string_view network_name) {
  auto hd_list = [](const std::vector<WalletBody::Hd>& list) {
    std::string out;
    for (const auto& e : list) {
      if (!out.empty()) out += ", ";
      out += "{\"index\": " + std::to_string(e.index) + ", \"is_change\": " + json_bool(e.is_change) + "}";
    }
    return "[" + out + "]";
  };
  std::string out = "{\"version\": " + std::to_string(BODY_VERSION) + ", \"mnemonic\": ";
  write_string(out, body.mnemonic);
  out += ", \"network\": ";
  write_string(out, std::string(network_name));
  if (body.receive_index) out += ", \"receive_index\": " + std::to_string(*body.receive_index);
  if (body.change_index) out += ", \"change_index\": " + std::to_string(*body.change_index);
  if (body.legacy) out += ", \"legacy_addrs\": " + hd_list(*body.legacy);
  out += ", \"segwit_addrs\": " + hd_list(body.segwit) + ", \"pq_addrs\": [";
  for (size_t i = 0; i < body.pq.size(); ++i) {
    const auto& e = body.pq[i];
    if (i) out += ", ";
    out += "{\"privkey\": \"" + to_hex(e.privkey) + "\", \"pubkey\": \"" + to_hex(e.pubkey) +
           "\", \"is_change\": " + json_bool(e.is_change) + "}";
  }
  out += "]";
  if (body.pq_backed_up) {
    out += ", \"pq_backed_up\": [";
    for (size_t i = 0; i < body.pq_backed_up->size(); ++i) {
      if (i) out += ", ";
      write_string(out, (*body.pq_backed_up)[i]);
    }
    out += "]";
  }
  if (!body.labels.empty()) {
    out += ", \"labels\": [";
    for (size_t i = 0; i < body.labels.size(); ++i) {
      const auto& l = body.labels[i];
      if (i) out += ", ";
      out += "{\"type\": ";
      write_string(out, std::string(label_kind_text(l.type)));
      out += ", \"ref\": ";
      write_string(out, l.ref);
      out += ", \"label\": ";
      write_string(out, l.label);
      out += "}";
    }
    out += "]";
  }
  return out + "}";
}

std::string WalletFileFormat::body_json(const AddressBook& book, std::vector<LabelRecord> labels,
                                        std::string_view network_name) {
  if (!book.mnemonic()) throw InternalError("The wallet has no recovery phrase");
  WalletBody body{*book.mnemonic(), book.counter(false), book.counter(true), std::vector<WalletBody::Hd>{}, {}, {}};
  for (const auto& a : book.entries()) {
    if (a.addr_type == AddressKind::p2pq) {
      body.pq.push_back({a.privkey, a.pubkey, a.is_change});
      if (book.is_backed_up(a.address)) {
        if (!body.pq_backed_up) body.pq_backed_up.emplace();
        body.pq_backed_up->push_back(a.address);
      }
    } else
      (a.addr_type == AddressKind::p2wpkh ? body.segwit : *body.legacy).push_back({a.index, a.is_change});
  }
  body.labels = std::move(labels);
  std::string out = write_wallet_body(body, network_name);
  for (auto& e : body.pq) OPENSSL_cleanse(e.privkey.data(), e.privkey.size());
  OPENSSL_cleanse(body.mnemonic.data(), body.mnemonic.size());
  return out;
}

void WalletFileFormat::restore(const WalletBody& body, AddressBook& book, LabelStore& labels) {
  uint32_t saved_receive = body.receive_index.value_or(10);
  uint32_t saved_change = body.change_index.value_or(3);
  if (body.legacy) {
    // The stored list replaces the 13 addresses the phrase gives, so removed ones stay removed.
    std::vector<std::string> generated;
    for (const auto& a : book.entries())
      if (a.addr_type == AddressKind::p2pkh) generated.push_back(a.address);
    for (const auto& a : generated) book.erase(a);
    book.set_counters(saved_receive, saved_change);
  } else {
    if (saved_receive > 10) book.generate_hd(AddressBook::LEGACY_PURPOSE, saved_receive - 10, false);
    if (saved_change > 3) book.generate_hd(AddressBook::LEGACY_PURPOSE, saved_change - 3, true);
  }
  std::vector<std::tuple<uint32_t, uint32_t, bool>> hd;
  if (body.legacy)
    for (const auto& e : *body.legacy) hd.emplace_back(AddressBook::LEGACY_PURPOSE, e.index, e.is_change);
  for (const auto& e : body.segwit) hd.emplace_back(AddressBook::SEGWIT_PURPOSE, e.index, e.is_change);
  book.restore_hd_batch(hd);
  for (const auto& e : body.pq) book.restore_pq(e.privkey, e.pubkey, e.is_change);
  // Counters behind the stored entries (another writer's body) would hand out addresses that
  // already exist and may have been used.
  for (const auto& [purpose, index, change] : hd) book.raise_counter(change, index + 1);
  for (const auto& a : book.entries()) book.mark_on_disk(a.address);
  if (body.pq_backed_up)
    for (const auto& a : *body.pq_backed_up)
      if (const AddressInfo* info = book.find(a); info && info->addr_type == AddressKind::p2pq) book.mark_backed_up(a);
  // Labels of refs the wallet does not know yet are kept: their address or transaction may come.
  for (const auto& l : body.labels) labels.put(l.type, l.ref, l.label);
}

std::pair<Bytes, Bytes> WalletFileFormat::seal(std::string& body, const std::string& password) {
  Bytes plain(body.begin(), body.end());
  OPENSSL_cleanse(body.data(), body.size());
  Bytes envelope = encrypt_data(plain, password, CURRENT_WALLET_VERSION);
  OPENSSL_cleanse(plain.data(), plain.size());
  Bytes header(MAGIC.begin(), MAGIC.end());
  header.push_back(static_cast<uint8_t>(CURRENT_WALLET_VERSION));
  return {std::move(header), std::move(envelope)};
}

Bytes WalletFileFormat::open(const fs::path& path, const std::string& password, FileId& id) {
  Bytes data = read_file(path, id);
  const int version = wallet_file_version(data);
  try {
    return decrypt_data(ByteView(data).subspan(WALLET_HEADER_SIZE), password, version);
  } catch (const InvalidValue&) {
    throw InvalidValue("Wrong password");
  }
}

std::optional<FileId> WalletFileFormat::known(const std::string& path) const {
  auto it = _disk_files.find(path);
  if (it == _disk_files.end()) return std::nullopt;
  return it->second;
}

// ---- The wallet's file operations ------------------------------------------------------------

std::string ZUTWallet::_body_json() const {
  std::lock_guard lock(_mutex);
  return WalletFileFormat::body_json(_book, labels(), network.name);
}

// May run on a saver thread: the body is copied under the wallet mutex, the slow scrypt and the
// disk writes happen outside it.
void ZUTWallet::save(const std::string& filepath, const std::string& password) const {
  const fs::path path = resolve_path(filepath);
  // The slot exists before the snapshot is numbered, so no newer save can pass unseen.
  FileSlot& slot = file_slot(path);
  std::string body;
  uint64_t seq;
  std::vector<std::string> saved;
  {
    std::lock_guard lock(_mutex);
    body = _body_json();
    seq = ++save_sequence;
    saved.reserve(_book.entries().size());
    for (const auto& a : _book.entries()) saved.push_back(a.address);
  }
  const auto [header, envelope] = WalletFileFormat::seal(body, password);
  if (_save_hook) _save_hook(seq);

  std::lock_guard slot_lock(slot.mutex);
  // A newer snapshot is already on disk; its save marked what it holds.
  if (seq < slot.written_seq) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Renaming over one name of a hard-linked file would leave the other names stale.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
      throw InvalidValue("Wallet file has more than one hard link; not saved: " + path.string());
    std::optional<FileId> known;
    {
      std::lock_guard lock(_mutex);
      known = _file.known(path.string());
    }
    if (known && !(*known == file_id(st)))
      throw InvalidValue("Wallet file was changed by another program; not saved: " + path.string());
  }
  FileId written = write_atomically(path, header, envelope, {}, "Cannot write wallet file");
  slot.written_seq = seq;
  std::lock_guard lock(_mutex);
  _file.remember(path.string(), written);
  for (const auto& a : saved)
    if (_book.find(a)) _book.mark_on_disk(a);
}

std::unique_ptr<ZUTWallet> ZUTWallet::load(const std::string& filepath, const std::string& password,
                                           const NetworkParams& network) {
  const fs::path path = resolve_path(filepath);
  FileId id;
  Bytes plain = WalletFileFormat::open(path, password, id);
  WalletBody body = parse_wallet_body(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  // Its addresses would be another network's and its server's genesis another chain's.
  if (auto refusal = network_refusal(body.network, network.name)) {
    OPENSSL_cleanse(body.mnemonic.data(), body.mnemonic.size());
    throw InvalidValue(*refusal);
  }

  // Taken strictly, as saved: the wallet writes only normalised phrases, and the reasons are for
  // a phrase a person typed, not for a file.
  if (!validate_mnemonic(body.mnemonic)) throw InvalidValue("Invalid mnemonic");
  auto wallet = from_mnemonic(body.mnemonic, network);
  std::lock_guard lock(wallet->_mutex);
  wallet->_sync._set_restore_notice(false);  // opened from its file, post-quantum keys included
  WalletFileFormat::restore(body, wallet->_book, wallet->_labels);
  wallet->_file.remember(path.string(), id);
  return wallet;
}

// The backup is checked before it is renamed into place, so a copy that does not open as this
// wallet never replaces anything, and none is left behind.
size_t ZUTWallet::backup(const std::string& wallet_file, const std::string& dest, const std::string& password,
                         bool replace) const {
  const fs::path target = resolve_path(dest);
  const fs::path own = resolve_path(wallet_file);
  struct stat dest_st {
  }, own_st{};
  const bool dest_exists = ::stat(target.c_str(), &dest_st) == 0;
  // Another spelling of the same file: a hard link, a bind mount, a folder reached twice.
  if (target == own || (dest_exists && ::stat(own.c_str(), &own_st) == 0 && dest_st.st_dev == own_st.st_dev &&
                        dest_st.st_ino == own_st.st_ino))
    throw InvalidValue("A backup cannot be written over the wallet file itself");
  if (dest_exists && S_ISDIR(dest_st.st_mode)) file_error("Cannot write backup", target, EISDIR);
  // Before any question of replacing: a device, a pipe or a folder open to others is no place.
  check_write_target(target, "Cannot write backup");
  if (dest_exists && !replace) throw InvalidValue("File already exists: " + target.string());

  std::string body;
  std::vector<AddressInfo> book;
  std::string phrase;
  {
    std::lock_guard lock(_mutex);
    body = _body_json();
    book = _book.entries();
    phrase = _book.mnemonic().value_or("");
  }
  const auto [header, envelope] = WalletFileFormat::seal(body, password);

  auto keys = [](const std::vector<AddressInfo>& list) {
    std::map<std::string, std::pair<Bytes, Bytes>> out;
    for (const auto& a : list) out[a.address] = {a.privkey, a.pubkey};
    return out;
  };
  auto wipe = [](std::map<std::string, std::pair<Bytes, Bytes>>& m) {
    for (auto& [address, pair] : m) OPENSSL_cleanse(pair.first.data(), pair.first.size());
  };
  auto check = [&](const fs::path& tmp) {
    std::unique_ptr<ZUTWallet> copy;
    try {
      copy = load(tmp.string(), password, network);
    } catch (const std::exception& e) {
      throw InvalidValue(std::string("The backup could not be read back (") + e.what() + "); it was not kept");
    }
    auto want = keys(book);
    auto got = keys(copy->addresses());
    const bool same = want == got && copy->mnemonic().value_or("") == phrase;
    wipe(want);
    wipe(got);
    if (!same) throw InvalidValue("The backup did not read back the same; it was not kept");
  };
  FileSlot& slot = file_slot(target);
  try {
    std::lock_guard slot_lock(slot.mutex);
    write_atomically(target, header, envelope, check, "Cannot write backup");
  } catch (...) {
    for (auto& a : book) OPENSSL_cleanse(a.privkey.data(), a.privkey.size());
    OPENSSL_cleanse(phrase.data(), phrase.size());
    throw;
  }
  size_t pq = 0;
  std::lock_guard lock(_mutex);
  for (auto& a : book) {
    if (a.addr_type == AddressKind::p2pq) {
      ++pq;
      if (_book.find(a.address)) _book.mark_backed_up(a.address);
    }
    OPENSSL_cleanse(a.privkey.data(), a.privkey.size());
  }
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return pq;
}

void ZUTWallet::check_password(const std::string& filepath, const std::string& password) {
  FileId id;
  Bytes plain = WalletFileFormat::open(resolve_path(filepath), password, id);
  OPENSSL_cleanse(plain.data(), plain.size());
}

void ZUTWallet::change_password(const std::string& filepath, const std::string& old_password,
                                const std::string& new_password) const {
  check_password(filepath, old_password);
  save(filepath, new_password);
}

}  // namespace zut
