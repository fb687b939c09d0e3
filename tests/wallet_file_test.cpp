// The wallet file: fixtures from an independent writer, round trips, bad files, atomic saves.
// Every save and load costs one scrypt derivation; tests that build bodies by hand use the
// cheaper version 1 envelope.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/wallet.h"
#include "tests/support/phrases.h"
#include "tests/support/test_data.h"

using namespace zut;
namespace fs = std::filesystem;

namespace {

using zut::test::PHRASE;

class WalletFile : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zut_wallet_file_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

Bytes read_bytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file around any body, with the cheap key derivation.
void write_body(const std::string& p, const std::string& body, int version = 1) {
  Bytes file(ZUTWallet::MAGIC.begin(), ZUTWallet::MAGIC.end());
  file.push_back(static_cast<uint8_t>(version));
  Bytes env = encrypt_data(Bytes(body.begin(), body.end()), "pw", version);
  file.insert(file.end(), env.begin(), env.end());
  write_bytes(p, file);
}

std::string load_error(const std::string& p, const std::string& password,
                       const NetworkParams& network = active_network()) {
  Bytes before = read_bytes(p);
  try {
    ZUTWallet::load(p, password, network);
  } catch (const Error& e) {
    EXPECT_EQ(read_bytes(p), before) << "a failed load changed the file";
    return e.what();
  }
  return "(loaded)";
}

nlohmann::json fixtures() { return test::load_json("wallet_fixtures.json", "fixtures"); }

std::string fixture_path(const std::string& name) { return std::string(ZUT_TEST_DATA_DIR) + "/" + name; }

// A loaded book holds legacy, then SegWit, then post-quantum entries, each kind in saved order.
std::vector<AddressInfo> by_kind(const ZUTWallet& w) {
  auto book = w.addresses();
  std::stable_sort(book.begin(), book.end(), [](const AddressInfo& x, const AddressInfo& y) {
    return x.addr_type < y.addr_type;  // the enum's order is the spending order
  });
  return book;
}

void expect_same_book(const ZUTWallet& a, const ZUTWallet& b) {
  auto ba = by_kind(a), bb = b.addresses();
  ASSERT_EQ(ba.size(), bb.size());
  for (size_t i = 0; i < ba.size(); ++i) {
    SCOPED_TRACE(ba[i].address);
    EXPECT_EQ(ba[i].address, bb[i].address);
    EXPECT_EQ(ba[i].addr_type, bb[i].addr_type);
    EXPECT_EQ(ba[i].is_change, bb[i].is_change);
    EXPECT_EQ(ba[i].index, bb[i].index);
    EXPECT_EQ(ba[i].privkey, bb[i].privkey);
    EXPECT_EQ(ba[i].pubkey, bb[i].pubkey);
  }
  EXPECT_EQ(a.receive_index(), b.receive_index());
  EXPECT_EQ(a.change_index(), b.change_index());
}

}  // namespace

// Files written by an independent writer of the format (tests/data/make_wallet_fixtures.py):
// format version 1, the older body, every address kind with a non-ASCII password.
TEST_F(WalletFile, FixturesOpen) {
  _set_oqs_candidates(std::vector<std::string>{});  // post-quantum keys load without the library
  for (const auto& fx : fixtures()) {
    SCOPED_TRACE(fx["file"].get<std::string>());
    auto w = ZUTWallet::load(fixture_path(fx["file"]), fx["password"]);
    EXPECT_EQ(w->receive_index(), fx["receive_index"].get<uint32_t>());
    EXPECT_EQ(w->change_index(), fx["change_index"].get<uint32_t>());
    auto book = w->addresses();
    ASSERT_EQ(book.size(), fx["addresses"].size());
    for (size_t i = 0; i < book.size(); ++i) {
      const auto& want = fx["addresses"][i];
      EXPECT_EQ(book[i].address, want["address"]);
      EXPECT_EQ(kind_name(book[i].addr_type), want["addr_type"].get<std::string>());
      EXPECT_EQ(book[i].is_change, want["is_change"]);
      EXPECT_EQ(book[i].index, want["index"]);
      EXPECT_EQ(book[i].path, want["path"]);
    }
    // Our writer renders a body exactly as the other writer did (the older body gains its lists).
    if (fx["file"] != "wallet_old_body.zutw") {
      EXPECT_EQ(w->_body_json(), fx["body"].get<std::string>());
    }
  }
  _set_oqs_candidates(std::nullopt);
}

TEST_F(WalletFile, RoundTripsAndVersionUpgrade) {
  // A new wallet.
  auto [fresh, phrase] = ZUTWallet::create_new();
  fresh->save(path("new.zutw"), "a password");
  auto again = ZUTWallet::load(path("new.zutw"), "a password");
  expect_same_book(*fresh, *again);
  EXPECT_EQ(again->mnemonic(), phrase);
  struct stat st {};
  ASSERT_EQ(::stat(path("new.zutw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every kind with removed addresses; a version-1 file comes back as version 2.
  _set_oqs_candidates(std::vector<std::string>{});
  fs::copy_file(fixture_path("wallet_v1.zutw"), path("v1.zutw"));
  auto v1 = ZUTWallet::load(path("v1.zutw"), "correct horse battery");
  v1->new_address(AddressKind::p2wpkh);
  auto [priv, pub] = std::pair{Bytes(2560, 7), Bytes(1312, 9)};
  v1->_restore_pq_address(priv, pub, false);
  v1->remove_address(v1->addresses()[1].address);
  v1->remove_address(v1->addresses()[12].address);  // a SegWit receive address
  v1->save(path("v1.zutw"), "correct horse battery");
  Bytes saved = read_bytes(path("v1.zutw"));
  EXPECT_EQ(saved[9], 2);
  auto reloaded = ZUTWallet::load(path("v1.zutw"), "correct horse battery");
  expect_same_book(*v1, *reloaded);
  EXPECT_EQ(reloaded->addresses().back().path, "pq/independent");
  EXPECT_EQ(reloaded->addresses().back().privkey, priv);
  _set_oqs_candidates(std::nullopt);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(WalletFile, VersionByte) {
  fs::copy_file(fixture_path("wallet_old_body.zutw"), path("w.zutw"));
  Bytes file = read_bytes(path("w.zutw"));
  file[9] = 1;  // a version-2 envelope read with version-1 parameters
  write_bytes(path("w.zutw"), file);
  EXPECT_EQ(load_error(path("w.zutw"), "older wallet password"), "Wrong password");
  file[9] = 7;  // unknown versions use the current parameters
  write_bytes(path("w.zutw"), file);
  EXPECT_EQ(ZUTWallet::load(path("w.zutw"), "older wallet password")->receive_index(), 12u);
}

TEST_F(WalletFile, OlderAndUnusualBodies) {
  auto load_body = [&](const std::string& body) {
    write_body(path("b.zutw"), body);
    return ZUTWallet::load(path("b.zutw"), "pw");
  };
  auto count = [](const ZUTWallet& w, AddressKind kind, bool change) {
    size_t n = 0;
    for (auto& a : w.addresses()) n += a.addr_type == kind && a.is_change == change;
    return n;
  };
  std::string m = "\"mnemonic\": \"" + PHRASE + "\"";

  auto older = load_body("{" + m + ", \"receive_index\": 12, \"change_index\": 2}");
  EXPECT_EQ(count(*older, AddressKind::p2pkh, false), 12u);
  EXPECT_EQ(count(*older, AddressKind::p2pkh, true), 3u);
  EXPECT_EQ(older->receive_index(), 12u);
  EXPECT_EQ(older->change_index(), 3u);

  auto bare = load_body("{" + m + "}");
  EXPECT_EQ(bare->addresses().size(), 13u);
  EXPECT_EQ(bare->receive_index(), 10u);

  auto empty = load_body("{" + m + ", \"receive_index\": 20, \"change_index\": 7, \"legacy_addrs\": []}");
  EXPECT_TRUE(empty->addresses().empty());
  EXPECT_EQ(empty->receive_index(), 20u);
  EXPECT_EQ(empty->change_index(), 7u);
  EXPECT_EQ(empty->get_address_info(empty->new_address())->index, 20u);

  auto dup = load_body("{" + m +
                       ", \"legacy_addrs\": [], \"segwit_addrs\": [{\"index\": 4, \"is_change\": false}, "
                       "{\"index\": 4, \"is_change\": false}, {\"index\": 4, \"is_change\": true}]}");
  EXPECT_EQ(count(*dup, AddressKind::p2wpkh, false), 1u);
  EXPECT_EQ(count(*dup, AddressKind::p2wpkh, true), 1u);

  // Any valid JSON: other spacing, escaped text, unknown members.
  auto escaped = load_body(
      "{\n\"network\":\"mainnet\",\"extra\":{},\"mnemonic\":\"abandon\\u0020abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon about\"}");
  EXPECT_EQ(escaped->addresses().size(), 13u);

  std::string pq_bad_pair = "{" + m + ", \"pq_addrs\": [{\"privkey\": \"" + std::string(5120, 'A') +
                            "\", \"pubkey\": \"" + std::string(2624, '0') + "\", \"is_change\": false}]}";
  EXPECT_EQ(load_body(pq_bad_pair)->addresses().size(), 14u);  // keys are stored bytes, not checked
}

// A file opens only on the network it was made for, named by the body's "network" member; a
// body without one is the main network's, as every older file is. A refusal says how to open
// the file and changes nothing.
TEST_F(WalletFile, OpensOnlyOnItsOwnNetwork) {
  const std::string m = "{\"mnemonic\": \"" + PHRASE + "\"";
  const std::string for_devnet = "This wallet file is for devnet: open it with --devnet";
  const std::string for_mainnet = "This wallet file is for mainnet: open it without --devnet";
  const std::string on_mainnet = " (this wallet program runs on mainnet)";
  const std::string damaged = "Wallet file is damaged";
  struct Case {
    std::string member;
    const NetworkParams* network;
    std::string error;  // empty: it opens
  };
  const std::vector<Case> cases = {
      {", \"network\": \"mainnet\"", &ZUT_MAINNET, ""},
      {", \"network\": \"mainnet\"", &ZUT_DEVNET, for_mainnet},
      {", \"network\": \"devnet\"", &ZUT_DEVNET, ""},
      {", \"network\": \"devnet\"", &ZUT_MAINNET, for_devnet},
      {", \"network\": \"devnet\"", &ZUT_TESTNET, for_devnet},
      {"", &ZUT_MAINNET, ""},
      {"", &ZUT_DEVNET, for_mainnet},
      {", \"network\": \"testnet\"", &ZUT_MAINNET, "This wallet file is for testnet" + on_mainnet},
      {", \"network\": \"mainnet\"", &ZUT_TESTNET,
       "This wallet file is for mainnet (this wallet program runs on testnet)"},
      {", \"network\": \"regtest\"", &ZUT_MAINNET,
       "This wallet file is for an unknown network \"regtest\"" + on_mainnet},
      {", \"network\": \"Devnet\"", &ZUT_DEVNET,
       "This wallet file is for an unknown network \"Devnet\" (this wallet program runs on devnet)"},
      {", \"network\": \"\"", &ZUT_MAINNET, "This wallet file is for an unknown network \"\"" + on_mainnet},
      // The name is the file's: no control character or endless text reaches a message box.
      {", \"network\": \"\\u001b[2J\\n" + std::string(40, 'x') + "\"", &ZUT_MAINNET,
       "This wallet file is for an unknown network \"?[2J?" + std::string(27, 'x') + "...\"" + on_mainnet},
      {", \"network\": 7", &ZUT_MAINNET, damaged},
      {", \"network\": null", &ZUT_MAINNET, damaged},
      {", \"network\": [\"devnet\"]", &ZUT_DEVNET, damaged},
      {", \"network\": {\"name\": \"mainnet\"}", &ZUT_MAINNET, damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + " on " + c.network->name);
    write_body(path("n.zutw"), m + c.member + "}");
    if (!c.error.empty()) {
      EXPECT_EQ(load_error(path("n.zutw"), "pw", *c.network), c.error);
      continue;
    }
    auto w = ZUTWallet::load(path("n.zutw"), "pw", *c.network);
    EXPECT_EQ(w->network.name, c.network->name);
    EXPECT_EQ(w->addresses()[0].address, ZUTWallet::from_mnemonic(PHRASE, *c.network)->addresses()[0].address);
  }

  // A devnet wallet names its network in the file and opens with it again, as it was.
  auto [devnet, phrase] = ZUTWallet::create_new(ZUT_DEVNET);
  devnet->new_address(AddressKind::p2wpkh);
  devnet->save(path("d.zutw"), "pw");
  EXPECT_NE(devnet->_body_json().find(", \"network\": \"devnet\", "), std::string::npos);
  auto again = ZUTWallet::load(path("d.zutw"), "pw", ZUT_DEVNET);
  expect_same_book(*devnet, *again);
  EXPECT_EQ(again->addresses()[0].address[0], 'd');
  EXPECT_EQ(again->addresses().back().address.substr(0, 8), "zutdev1q");
  EXPECT_EQ(load_error(path("d.zutw"), "pw", ZUT_MAINNET), for_devnet);
}

TEST_F(WalletFile, DamagedBodies) {
  std::string m = "\"mnemonic\": \"" + PHRASE + "\"";
  std::string key_ok = std::string(2624, '0');
  const std::vector<std::string> damaged = {
      "",
      "not json",
      "[1, 2]",
      "{\"mnemonic\": 12}",
      "{\"receive_index\": 10}",
      "{" + m + ", \"receive_index\": -1}",
      "{" + m + ", \"receive_index\": 2147483648}",
      "{" + m + ", \"receive_index\": 1e30}",
      "{" + m + ", \"change_index\": \"3\"}",
      "{" + m + ", \"change_index\": 3.5}",
      "{" + m + ", \"receive_index\": 2147483647}",  // an older body asking for two billion addresses
      "{" + m + ", \"legacy_addrs\": {}}",
      "{" + m + ", \"legacy_addrs\": [7]}",
      "{" + m + ", \"legacy_addrs\": [{\"index\": 1}]}",
      "{" + m + ", \"legacy_addrs\": [{\"index\": \"1\", \"is_change\": false}]}",
      "{" + m + ", \"legacy_addrs\": [{\"index\": 99999999999999999999, \"is_change\": false}]}",
      "{" + m + ", \"segwit_addrs\": [{\"index\": 1, \"is_change\": 0}]}",
      "{" + m + ", \"pq_addrs\": [{\"privkey\": \"00\", \"pubkey\": \"" + key_ok + "\", \"is_change\": false}]}",
      "{" + m + ", \"pq_addrs\": [{\"privkey\": \"" + std::string(5120, 'g') + "\", \"pubkey\": \"" + key_ok +
          "\", \"is_change\": false}]}",
      "{\"mnemonic\": \"\xff\xfe\"}",
      std::string(100000, '[') + std::string(100000, ']'),
      "{" + m + "} trailing",
  };
  for (const auto& body : damaged) {
    SCOPED_TRACE(body.substr(0, 80));
    write_body(path("d.zutw"), body);
    EXPECT_EQ(load_error(path("d.zutw"), "pw"), "Wallet file is damaged");
  }
  write_body(path("d.zutw"), "{\"mnemonic\": \"abandon abandon abandon\"}");
  EXPECT_EQ(load_error(path("d.zutw"), "pw"), "Invalid mnemonic");
}

TEST_F(WalletFile, BadFilesAndPasswords) {
  Bytes good = read_bytes(fixture_path("wallet_v1.zutw"));
  Bytes random(300);
  random_bytes(random);
  Bytes wrong_magic = good;
  wrong_magic[0] = 'z';
  struct Case {
    std::string name;
    Bytes content;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", {}, "Not a valid ZUT wallet file"},
      {"magic only", Bytes(good.begin(), good.begin() + 9), "Not a valid ZUT wallet file"},
      {"header only", Bytes(good.begin(), good.begin() + 10), "Wrong password"},
      {"random", random, "Not a valid ZUT wallet file"},
      {"wrong magic", wrong_magic, "Not a valid ZUT wallet file"},
      {"truncated", Bytes(good.begin(), good.end() - 1), "Wrong password"},
      {"extended", concat(good, Bytes{0}), "Wrong password"},
  };
  // An altered byte in each part of the envelope.
  for (size_t pos :
       {size_t{10}, size_t{41}, size_t{42}, size_t{58}, size_t{73}, size_t{74}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[pos] ^= 0x80;
    cases.push_back({"byte " + std::to_string(pos), bad, "Wrong password"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("bad.zutw"), c.content);
    EXPECT_EQ(load_error(path("bad.zutw"), "correct horse battery"), c.error);
  }
  fs::copy_file(fixture_path("wallet_v1.zutw"), path("v1.zutw"));
  for (const std::string pw : {"correct horse battery ", "Correct horse battery", ""})
    EXPECT_EQ(load_error(path("v1.zutw"), pw), "Wrong password") << pw;
  EXPECT_THROW(ZUTWallet::load(path("missing.zutw"), "pw"), fs::filesystem_error);
  EXPECT_THROW(ZUTWallet::load(dir.string(), "pw"), fs::filesystem_error);

  // The non-ASCII password with a trailing space opens its file only as typed.
  EXPECT_EQ(load_error(fixture_path("wallet_all_kinds.zutw"), "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93"), "Wrong password");
}

TEST_F(WalletFile, SaveFailuresLeaveNoTrace) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  write_bytes(path("plain"), {1, 2, 3});
  EXPECT_THROW(w->save(path("plain") + "/w.zutw", "pw"), fs::filesystem_error);
  fs::create_directories(path("taken.zutw"));
  EXPECT_THROW(w->save(path("taken.zutw"), "pw"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(path("taken.zutw")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  // Parent folders are made as needed.
  w->save(path("a/b/w.zutw"), "pw");
  EXPECT_TRUE(fs::exists(path("a/b/w.zutw")));
}

// Two threads save the same wallet, each changing it before every save, while a third loads the
// file over and over: every load sees a whole file, and the last state wins.
TEST_F(WalletFile, ConcurrentSavesAndLoads) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string file = path("shared.zutw");
  w->save(file, "pw");
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::atomic<int> failures{0};
  std::thread loader([&] {
    while (!done) {
      try {
        size_t n = ZUTWallet::load(file, "pw")->addresses().size();
        if (n < 13) ++failures;
        ++loads;
      } catch (const std::exception&) {
        ++failures;
      }
    }
  });
  auto saver = [&](AddressKind kind) {
    for (int i = 0; i < 50; ++i) {
      w->new_address(kind);
      w->save(file, "pw");
    }
  };
  std::thread a(saver, AddressKind::p2pkh), b(saver, AddressKind::p2wpkh);
  a.join();
  b.join();
  done = true;
  loader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(loads, 0);
  expect_same_book(*w, *ZUTWallet::load(file, "pw"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// An older snapshot that finishes last never replaces a newer file, even when no other save of
// that file is running at the moment it finishes.
TEST_F(WalletFile, OlderSnapshotFinishingLastIsNotWritten) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string file = path("order.zutw");
  std::mutex m;
  std::condition_variable cv;
  std::optional<uint64_t> held;
  bool release = false;
  ZUTWallet::_save_hook = [&](uint64_t seq) {
    std::unique_lock lock(m);
    if (held) return;  // only the first save is held back
    held = seq;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread older([&] { w->save(file, "pw"); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held.has_value(); });
  }
  w->new_address(AddressKind::p2pkh);
  w->save(file, "pw");  // the newer snapshot, finished first
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  older.join();
  ZUTWallet::_save_hook = nullptr;
  EXPECT_EQ(ZUTWallet::load(file, "pw")->address_count(), 14u);
  EXPECT_TRUE(w->is_on_disk(w->addresses().back().address));
}

// Another writer replaced the file, or wrote into it, after this wallet loaded it: the save is
// refused, the other writer's keys stay, and the wallet in memory keeps its own.
TEST_F(WalletFile, SaveRefusedWhenAnotherWriterChangedTheFile) {
  const std::string file = path("shared.zutw");
  ZUTWallet::from_mnemonic(PHRASE)->save(file, "pw");
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written in place" : "replaced");
    auto mine = ZUTWallet::load(file, "pw");
    auto other = ZUTWallet::load(file, "pw");
    other->new_address(AddressKind::p2wpkh);
    if (in_place) {
      Bytes before = read_bytes(file);
      other->save(path("copy.zutw"), "pw");
      Bytes bytes = read_bytes(path("copy.zutw"));
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);  // same inode
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      f.close();
      ASSERT_EQ(read_bytes(file), bytes);
      fs::remove(path("copy.zutw"));
    } else {
      other->save(file, "pw");
    }
    const Bytes theirs = read_bytes(file);
    mine->new_address(AddressKind::p2pkh);
    try {
      mine->save(file, "pw");
      ADD_FAILURE() << "saved over another writer's file";
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find("Wallet file was changed by another program"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(read_bytes(file), theirs);
    EXPECT_FALSE(mine->is_on_disk(mine->addresses().back().address));
    // The writer that replaced the file goes on saving it.
    if (!in_place) other->save(file, "pw");
  }
  // A file that went away is written again.
  auto w = ZUTWallet::load(file, "pw");
  fs::remove(file);
  w->save(file, "pw");
  EXPECT_EQ(ZUTWallet::load(file, "pw")->address_count(), w->address_count());
}

// An address is on disk once a save holding it has completed; loaded addresses are.
TEST_F(WalletFile, AddressesKnowWhetherTheyAreOnDisk) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  const std::string first = w->get_receive_address();
  const Bytes script = address_to_script(first);
  EXPECT_FALSE(w->is_on_disk(first));
  EXPECT_TRUE(w->pays_address_not_on_disk({address_to_script("zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj"), script}));
  w->save(path("w.zutw"), "pw");
  EXPECT_TRUE(w->is_on_disk(first));
  EXPECT_FALSE(w->pays_address_not_on_disk({script}));
  const std::string change = w->new_address(AddressKind::p2pkh, true);
  EXPECT_TRUE(w->pays_address_not_on_disk({script, address_to_script(change)}));
  EXPECT_FALSE(w->pays_address_not_on_disk({address_to_script("zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj")}));
  auto loaded = ZUTWallet::load(path("w.zutw"), "pw");
  for (const auto& a : loaded->addresses()) EXPECT_TRUE(loaded->is_on_disk(a.address)) << a.address;
  // A failed save marks nothing.
  write_bytes(path("plain"), {1});
  EXPECT_THROW(w->save(path("plain") + "/w.zutw", "pw"), fs::filesystem_error);
  EXPECT_FALSE(w->is_on_disk(change));
}

// A symbolic link stays a link and its target gets the new content; a file with several hard
// links is not split: the save is refused and both names keep the same file.
TEST_F(WalletFile, LinksAreFollowedNotReplaced) {
  fs::create_directories(path("real"));
  const std::string real = path("real/w.zutw");
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  w->save(real, "pw");
  fs::create_symlink("real/w.zutw", path("link.zutw"));
  fs::create_symlink(path("link.zutw"), path("link2.zutw"));  // a link to a link
  for (const std::string name : {"link.zutw", "link2.zutw"}) {
    auto opened = ZUTWallet::load(path(name), "pw");
    opened->new_address(AddressKind::p2wpkh);
    opened->save(path(name), "pw");
    EXPECT_TRUE(fs::is_symlink(path(name)));
    expect_same_book(*opened, *ZUTWallet::load(real, "pw"));
    // No temporary file is left beside the link or beside the real file.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("real")), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  fs::create_hard_link(real, path("hard.zutw"));
  auto opened = ZUTWallet::load(path("hard.zutw"), "pw");
  const Bytes before = read_bytes(real);
  opened->new_address(AddressKind::p2pkh);
  try {
    opened->save(path("hard.zutw"), "pw");
    ADD_FAILURE() << "a hard-linked file was replaced";
  } catch (const InvalidValue& e) {
    EXPECT_NE(std::string(e.what()).find("more than one hard link"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::hard_link_count(real), 2u);
  EXPECT_EQ(read_bytes(real), before);
  EXPECT_EQ(read_bytes(path("hard.zutw")), before);
}

// The load's error, for files too large to read here.
std::string unread_load_error(const std::string& p) {
  try {
    ZUTWallet::load(p, "pw");
  } catch (const Error& e) {
    return e.what();
  }
  return "(loaded)";
}

// Files far larger than any wallet are refused before they are read (sparse files: no 1 GiB of
// data is written), and a bad header is refused before the rest is read.
TEST_F(WalletFile, OversizedAndEndlessFilesAreRefusedUnread) {
  struct Case {
    const char* name;
    bool magic;
    uint64_t size;
  };
  const Case cases[] = {
      {"1 GiB with the magic", true, 1ull << 30},
      {"one byte over the bound", true, ZUTWallet::MAX_FILE_SIZE + 1},
      {"1 GiB of zeros", false, 1ull << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("big.zutw");
    Bytes head;
    if (c.magic) head.assign(ZUTWallet::MAGIC.begin(), ZUTWallet::MAGIC.end()), head.push_back(2);
    write_bytes(p, head);
    fs::resize_file(p, c.size);
    EXPECT_EQ(unread_load_error(p), "Not a valid ZUT wallet file");
    EXPECT_EQ(fs::file_size(p), c.size);
  }
  // Endless sources: zeros, and the random device, whose first bytes are not the magic.
  EXPECT_EQ(unread_load_error("/dev/zero"), "Not a valid ZUT wallet file");
  EXPECT_EQ(unread_load_error("/dev/urandom"), "Not a valid ZUT wallet file");
}

// Counters behind the stored entries are raised past them, so no address is handed out twice.
TEST_F(WalletFile, LaggingCountersCatchUpWithStoredEntries) {
  std::string legacy;
  for (int i = 0; i < 10; ++i)
    legacy += std::string(i ? ", " : "") + "{\"index\": " + std::to_string(i) + ", \"is_change\": false}";
  legacy += ", {\"index\": 0, \"is_change\": true}, {\"index\": 1, \"is_change\": true}";
  write_body(path("lag.zutw"), "{\"mnemonic\": \"" + PHRASE +
                                   "\", \"receive_index\": 0, \"change_index\": 1, \"legacy_addrs\": [" + legacy +
                                   "], \"segwit_addrs\": [{\"index\": 12, \"is_change\": false}]}");
  auto w = ZUTWallet::load(path("lag.zutw"), "pw");
  EXPECT_EQ(w->receive_index(), 13u);
  EXPECT_EQ(w->change_index(), 2u);
  const size_t before = w->address_count();
  const std::string fresh = w->new_address(AddressKind::p2pkh);
  EXPECT_EQ(w->address_count(), before + 1);
  EXPECT_EQ(w->get_address_info(fresh)->index, 13u);
  const std::string change = w->new_address(AddressKind::p2pkh, true);
  EXPECT_EQ(w->get_address_info(change)->index, 2u);
  EXPECT_EQ(w->address_count(), before + 2);
}

// One holder per wallet file, whatever name reaches it; released with the holder.
TEST_F(WalletFile, OneLockHolderPerFile) {
  const std::string real = path("w.zutw");
  ZUTWallet::from_mnemonic(PHRASE)->save(real, "pw");
  fs::create_symlink(real, path("link.zutw"));
  {
    auto held = WalletLock::acquire(real);
    for (const std::string& name : {real, path("link.zutw"), path("./w.zutw")}) {
      try {
        (void)WalletLock::acquire(name);
        ADD_FAILURE() << "a second holder for " << name;
      } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Wallet file is in use by another program");
      }
    }
    auto other = WalletLock::acquire(path("other.zutw"));  // another file is free
  }
  auto again = WalletLock::acquire(path("link.zutw"));
  again.reset();
  // The lock file goes with its holder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A backup opens as the same wallet; its post-quantum keys then count as backed up, in the file
// too, and a key made later does not until the next backup. A body without the marks counts
// every key as in no backup.
TEST_F(WalletFile, BackupRoundTripAndKeysInNoBackup) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  w->_restore_pq_address(Bytes(2560, 1), Bytes(1312, 2), false);
  w->_restore_pq_address(Bytes(2560, 3), Bytes(1312, 4), true);
  const auto pq = w->pq_not_backed_up();
  ASSERT_EQ(pq.size(), 2u);
  w->save(path("w.zutw"), "pw");
  EXPECT_EQ(w->pq_not_backed_up(), pq);  // a save is no backup

  EXPECT_EQ(w->backup(path("w.zutw"), path("b.zutw"), "pw"), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(path("b.zutw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = ZUTWallet::load(path("b.zutw"), "pw");
  expect_same_book(*w, *copy);
  EXPECT_EQ(copy->mnemonic(), w->mnemonic());
  EXPECT_TRUE(w->pq_not_backed_up().empty());
  EXPECT_TRUE(w->is_backed_up(pq[0]));

  w->_restore_pq_address(Bytes(2560, 5), Bytes(1312, 6), false);
  const auto later = w->pq_not_backed_up();
  ASSERT_EQ(later.size(), 1u);
  w->save(path("w.zutw"), "pw");
  EXPECT_EQ(ZUTWallet::load(path("w.zutw"), "pw")->pq_not_backed_up(), later);

  const std::string key = "{\"privkey\": \"" + to_hex(Bytes(2560, 1)) + "\", \"pubkey\": \"" + to_hex(Bytes(1312, 2)) +
                          "\", \"is_change\": false}";
  write_body(path("old.zutw"), "{\"mnemonic\": \"" + PHRASE + "\", \"pq_addrs\": [" + key + "]}");
  EXPECT_EQ(ZUTWallet::load(path("old.zutw"), "pw")->pq_not_backed_up(), std::vector<std::string>{pq[0]});
  // Marks of addresses the book lacks are dropped; marks of the wrong shape are damage.
  write_body(path("marks.zutw"), "{\"mnemonic\": \"" + PHRASE + "\", \"pq_addrs\": [" + key +
                                     "], \"pq_backed_up\": [\"" + pq[0] + "\", \"" + pq[1] + "\"]}");
  auto marked = ZUTWallet::load(path("marks.zutw"), "pw");
  EXPECT_TRUE(marked->pq_not_backed_up().empty());
  EXPECT_FALSE(marked->is_backed_up(pq[1]));
  write_body(path("bad.zutw"), "{\"mnemonic\": \"" + PHRASE + "\", \"pq_backed_up\": [1]}");
  EXPECT_EQ(load_error(path("bad.zutw"), "pw"), "Wallet file is damaged");
}

// The wallet file under any name is refused, an existing file only replaced when asked, and a
// failed write or check leaves the wallet file, the target and the folder as they were.
TEST_F(WalletFile, BackupRefusalsAndFailuresLoseNothing) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  w->_restore_pq_address(Bytes(2560, 1), Bytes(1312, 2), false);
  const std::string file = path("w.zutw");
  w->save(file, "pw");
  fs::create_symlink(file, path("link.zutw"));
  fs::create_directories(path("sub"));
  fs::create_symlink(dir, path("sub/up"));
  write_bytes(path("other.zutw"), {1, 2, 3});
  write_bytes(path("plain"), {1});
  const Bytes wallet_bytes = read_bytes(file);
  struct Case {
    std::string dest;
    std::string error;  // empty: a file-system failure
  };
  const std::string itself = "A backup cannot be written over the wallet file itself";
  const std::vector<Case> cases = {
      {file, itself},
      {path("./w.zutw"), itself},
      {path("sub/../w.zutw"), itself},
      {path("sub/up/w.zutw"), itself},
      {path("link.zutw"), itself},
      {path("other.zutw"), "File already exists: " + path("other.zutw")},
      {path("plain") + "/b.zutw", ""},
      {path("sub"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    try {
      w->backup(file, c.dest, "pw");
      ADD_FAILURE() << "written";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(e.what(), c.error);
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(c.error, "") << e.what();
    }
  }
  // A copy that does not read back is not kept, and the file it would replace stays.
  ZUTWallet::_write_step_hook = [&](int step) {
    if (step != 5) return;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".other.zutw.tmp-")) fs::resize_file(e.path(), 20);
  };
  try {
    w->backup(file, path("other.zutw"), "pw", true);
    ADD_FAILURE() << "kept";
  } catch (const InvalidValue& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("The backup could not be read back (")) << e.what();
  }
  ZUTWallet::_write_step_hook = nullptr;
  EXPECT_EQ(read_bytes(path("other.zutw")), (Bytes{1, 2, 3}));
  EXPECT_EQ(read_bytes(file), wallet_bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);  // nothing new
  EXPECT_EQ(w->pq_not_backed_up().size(), 1u);
  // Asked to, it replaces the other file.
  EXPECT_EQ(w->backup(file, path("other.zutw"), "pw", true), 1u);
  EXPECT_TRUE(w->pq_not_backed_up().empty());
}

// A password change killed at any step of its write leaves the file whole under the old password
// or the new one, never neither; a wrong current password changes nothing.
TEST_F(WalletFile, PasswordChangeKilledAtEveryWriteStep) {
  auto w = ZUTWallet::from_mnemonic(PHRASE);
  w->_restore_pq_address(Bytes(2560, 1), Bytes(1312, 2), false);
  w->save(path("w.zutw"), "old password");
  EXPECT_THROW(w->change_password(path("w.zutw"), "not the password", "new password"), InvalidValue);
  EXPECT_NO_THROW(ZUTWallet::check_password(path("w.zutw"), "old password"));
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE(step);
    // Before the rename the file keeps the old password and its identity, so the next step may
    // use it again; from the rename on, each step needs a fresh one.
    const std::string file = step < 6 ? path("w.zutw") : path("w" + std::to_string(step) + ".zutw");
    if (step >= 6) w->save(file, "old password");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ZUTWallet::_write_step_hook = [step](int at) {
        if (at == step) ::raise(SIGKILL);
      };
      try {
        w->change_password(file, "old password", "new password");
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Up to the rename the old file stands; from it on, the new one.
    auto opened = ZUTWallet::load(file, step < 6 ? "old password" : "new password");
    expect_same_book(*w, *opened);
  }
}
