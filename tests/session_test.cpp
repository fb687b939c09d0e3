// The wallet session against the fake Electrum server on 127.0.0.1, its loop run by the test
// thread; the wallet store against real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/session.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"
#include "tests/support/phrases.h"
#include "tests/support/served_coin.h"

using namespace zut;
using namespace zut::test;

namespace {

const std::string PASSWORD = "session test password";
const std::string RECIPIENT = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";
constexpr int64_t VALUE = 3 * COIN;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zut-session-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A wallet with one confirmed coin on its first address, on a served chain at tip 100, saved
// to a file its store writes.
struct Env {
  TempDir dir;
  std::string file = dir.path + "/w.zutw";
  FakeElectrumServer server;
  std::unique_ptr<ZUTWallet> wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::unique_ptr<WalletStore> store;
  FundingTx funding;
  // Answers to broadcasts; the default takes the payment.
  std::function<FakeReply(const Json&)> broadcast = [](const Json& p) {
    return FakeReply::ok(txid_of(p[0].get<std::string>()));
  };
  std::mutex mu;
  size_t broadcasts = 0;

  // With `delay` on every balance reply.
  explicit Env(std::chrono::milliseconds delay = {}) {
    funding = serve_coin(
        server, wallet->get_all_addresses().front(), VALUE,
        [this](const Json& p) {
          std::lock_guard lk(mu);
          ++broadcasts;
          return broadcast(p);
        },
        delay);
    wallet->save(file, PASSWORD);
    store = std::make_unique<WalletStore>(*wallet);
    store->attach(file, PASSWORD, WalletLock::acquire(file));
  }

  size_t broadcast_count() {
    std::lock_guard lk(mu);
    return broadcasts;
  }

  // Runs `flow` on a session of the wallet connected to the server.
  template <class T>
  T on_session(WalletSession& s, std::function<asio::awaitable<T>(WalletSession&)> flow) {
    s.timers() = fast_timers();
    s.open(wallet.get(), store.get());
    std::vector<ServerEntry> servers = {{"127.0.0.1", server.port(), false}};
    return s.run<T>([&]() -> asio::awaitable<T> {
      asio::co_spawn(s.loop(), s.connect(servers), asio::detached);
      co_await s.ready();
      T out = co_await flow(s);
      co_await s.stop();
      co_return out;
    });
  }
};

std::string step_name(const SyncReport& r) {
  switch (r.step) {
    case SyncReport::Step::skipped: return "skipped";
    case SyncReport::Step::started: return "started " + std::to_string(r.addresses);
    case SyncReport::Step::done: return "done " + std::to_string(r.addresses) + " " + std::to_string(r.utxos);
    case SyncReport::Step::wallet: break;
  }
  switch (r.status.state) {
    case SyncStatus::State::syncing: return "syncing";
    case SyncStatus::State::synced: return "synced";
    case SyncStatus::State::synced_with_errors: return "errors " + std::to_string(r.status.failed);
  }
  return "";
}

// Requests that find a synchronisation running become one more pass after it, however many.
TEST(Session, OverlappingSynchronisationsFoldIntoOne) {
  Env env(std::chrono::milliseconds(50));  // the later requests come while the first reads
  WalletSession s(false);
  std::vector<std::string> steps;
  size_t histories = 0;
  s.events.on_sync_status = [&](const SyncReport& r) { steps.push_back(step_name(r)); };
  s.events.on_history = [&] { ++histories; };
  env.on_session<bool>(s, [&](WalletSession& s) -> asio::awaitable<bool> {
    // The first pass runs until it waits for the server; the three after it find it running.
    for (int i = 0; i < 4; ++i) asio::co_spawn(s.loop(), s.synchronise(), asio::detached);
    co_return co_await eventually([&] { return histories > 0; });
  });
  const size_t n = env.wallet->get_all_addresses().size();
  const std::vector<std::string> pass = {"started " + std::to_string(n), "syncing", "synced",
                                         "done " + std::to_string(n) + " 1"};
  std::vector<std::string> twice = pass;
  twice.insert(twice.end(), pass.begin(), pass.end());
  EXPECT_EQ(steps, twice);
  EXPECT_EQ(histories, 1u);  // after the folded passes, once
}

// What the session reports comes typed: a pass with errors carries its count, a payment its
// kind; the texts are formed from them.
TEST(Session, EventsArriveTyped) {
  Env env;
  WalletSession s(false);
  std::vector<SyncReport> reports;
  std::vector<PaymentOutcome> outcomes;
  s.events.on_sync_status = [&](const SyncReport& r) { reports.push_back(r); };
  s.events.on_payment = [&](const PaymentOutcome& o, bool) { outcomes.push_back(o); };
  env.broadcast = [](const Json&) { return FakeReply::none(); };  // never answered
  env.on_session<bool>(s, [&](WalletSession& s) -> asio::awaitable<bool> {
    co_await s.synchronise(false);
    // The pay refusals, each as the kind the front ends tell apart.
    PaymentRequest too_much{RECIPIENT, 10 * VALUE, std::nullopt, std::nullopt};
    Approval none;
    co_await s.pay(too_much, none);
    Approval decline = [](const PaymentReview&) -> asio::awaitable<bool> { co_return false; };
    PaymentRequest fine{RECIPIENT, COIN, std::nullopt, std::nullopt};
    co_await s.pay(fine, decline);
    s.net.timers.request = std::chrono::milliseconds(300);  // the broadcast's wait, cut short
    if (s.net.client) s.net.client->timers.request = s.net.timers.request;
    co_await s.pay(fine, none);
    co_return true;
  });
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.back().step, SyncReport::Step::done);
  EXPECT_EQ(sync_report_text(reports.back()), "Sync done: 10 address(es), 1 UTXO(s)");
  EXPECT_EQ(sync_report_text(reports[2]), "Synced");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].kind, PaymentOutcome::Kind::refused);
  EXPECT_TRUE(outcomes[0].reason.starts_with("Insufficient")) << outcomes[0].reason;
  EXPECT_EQ(outcomes[1].kind, PaymentOutcome::Kind::cancelled);
  EXPECT_EQ(outcomes[1].reason, "Payment cancelled: nothing was sent");
  EXPECT_EQ(outcomes[2].kind, PaymentOutcome::Kind::unanswered);
  EXPECT_EQ(outcomes[2].reason, "Timeout for blockchain.transaction.broadcast");
  EXPECT_EQ(env.broadcast_count(), 1u);

  const SyncReport errors{.step = SyncReport::Step::wallet, .status = {SyncStatus::State::synced_with_errors, 2}};
  EXPECT_EQ(sync_report_text(errors), "Synced with errors: 2 address(es) failed — retrying on next block");
}

// The new post-quantum key of a move must be on disk before any coin goes to it: a refused
// write broadcasts nothing, and the outcome says why.
TEST(Session, SaveFailureBeforeBroadcastBroadcastsNothing) {
  Env env;
  ASSERT_EQ(link(env.file.c_str(), (env.file + ".bak").c_str()), 0);  // a backup tool's second link
  const size_t book = env.wallet->address_count();
  WalletSession s(false);
  std::vector<PaymentOutcome> outcomes;
  s.events.on_payment = [&](const PaymentOutcome& o, bool) { outcomes.push_back(o); };
  env.on_session<bool>(s, [&](WalletSession& s) -> asio::awaitable<bool> {
    co_await s.synchronise(false);
    std::vector<UTXO> coins = env.wallet->utxos();
    Approval none;
    co_await s.move_to_pq(std::move(coins), TxBuilder::FEE_RATE, none);
    co_return true;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, PaymentOutcome::Kind::refused);
  EXPECT_TRUE(outcomes[0].reason.starts_with("Could not save the wallet file: Wallet file has more than one hard link"))
      << outcomes[0].reason;
  EXPECT_EQ(env.broadcast_count(), 0u);
  EXPECT_EQ(env.wallet->address_count(), book);  // the unsaved key is dropped again
}

// A payment or a move the server took counts at once: the coin it spent is gone, its output to
// the wallet waits unconfirmed, the balance event tells the new figures before the outcome, and
// a second payment can neither take the coin nor name it as available. The next synchronisation
// brings back the server's word (this server never heard of the payment).
TEST(Session, APaymentCountsAtOnce) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "payment");
    Env env;
    WalletSession s(false);
    std::vector<std::string> events, paid_events;
    std::vector<PaymentOutcome> outcomes;
    s.events.on_balance_updated = [&](int64_t confirmed, int64_t unconfirmed) {
      events.push_back("balance " + std::to_string(confirmed) + " " + std::to_string(unconfirmed));
    };
    s.events.on_payment = [&](const PaymentOutcome& o, bool) {
      events.push_back("payment");
      outcomes.push_back(o);
    };
    std::optional<SentPayment> sent;
    std::vector<UTXO> after_payment, after_sync;
    std::map<AddressKind, int64_t> by_type;
    std::vector<UTXO> eligible;
    int64_t total = -1, unconfirmed_after_sync = -1;
    env.on_session<bool>(s, [&](WalletSession& s) -> asio::awaitable<bool> {
      co_await s.synchronise(false);
      events.clear();
      Approval none;
      if (move) {
        std::vector<UTXO> coins = env.wallet->utxos();
        sent = co_await s.move_to_pq(std::move(coins), std::nullopt, none);
      } else {
        PaymentRequest request{RECIPIENT, COIN, std::nullopt, std::nullopt};
        sent = co_await s.pay(request, none);
      }
      after_payment = env.wallet->utxos();
      by_type = env.wallet->balance_by_type(s.chain_height());
      eligible = env.wallet->eligible_utxos(s.chain_height());
      total = env.wallet->balance_total();
      PaymentRequest again{RECIPIENT, COIN, std::nullopt, std::nullopt};
      co_await s.pay(again, none);
      paid_events = events;
      co_await s.synchronise(false);
      after_sync = env.wallet->utxos();
      unconfirmed_after_sync = env.wallet->balance_unconfirmed();
      co_return true;
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(env.broadcast_count(), 1u);

    ASSERT_EQ(after_payment.size(), 1u);
    const UTXO& out = after_payment[0];
    EXPECT_EQ(out.txid, sent->txid);
    EXPECT_EQ(out.height, 0);
    EXPECT_FALSE(out.is_coinbase);
    EXPECT_EQ(out.value, VALUE - (move ? 0 : COIN) - sent->fee);
    const auto info = env.wallet->get_address_info(out.address);
    ASSERT_TRUE(info);
    EXPECT_EQ(out.script, info->script);
    if (move) {
      EXPECT_EQ(out.address, sent->destination);
      EXPECT_EQ(info->addr_type, AddressKind::p2pq);
    } else {
      EXPECT_TRUE(info->is_change);
    }
    for (const auto& [kind, sum] : by_type) EXPECT_EQ(sum, 0) << kind_name(kind);
    EXPECT_TRUE(eligible.empty());
    EXPECT_EQ(total, out.value);

    // The balance event first, with the payment counted: the server's confirmed record stays.
    // The refusal reports no balance.
    EXPECT_EQ(paid_events,
              (std::vector<std::string>{"balance " + std::to_string(VALUE) + " " + std::to_string(out.value - VALUE),
                                        "payment", "payment"}));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].kind, PaymentOutcome::Kind::refused);
    EXPECT_EQ(outcomes[1].reason,
              "Insufficient spendable balance: need 1.00023000 ZUT (incl. fee), available now 0.00000000 ZUT.");

    ASSERT_EQ(after_sync.size(), 1u);
    EXPECT_EQ(after_sync[0].txid, env.funding.txid);
    EXPECT_EQ(unconfirmed_after_sync, 0);
  }
}

// ---- The store ------------------------------------------------------------------------------

// One writer per file: a second store of the same file cannot write while the first holds it.
// Saves in the background write in order: the file ends with the last book.
TEST(Store, OneWriterAndOrderedSaves) {
  TempDir dir;
  const std::string file = dir.path + "/w.zutw";
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  WalletStore store(*wallet);
  store.save_as(file, PASSWORD);
  std::vector<SaveOutcome> outcomes;
  std::mutex mu;
  store.on_saved = [&](const SaveOutcome& o) {
    std::lock_guard lk(mu);
    outcomes.push_back(o);
  };

  auto other = ZUTWallet::from_mnemonic(PHRASE);
  WalletStore second(*other);
  second.attach(file, PASSWORD);
  try {
    second.save();
    ADD_FAILURE() << "a second writer saved";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Wallet file is in use by another program");
  }

  for (int i = 0; i < 8; ++i) {
    wallet->new_address(AddressKind::p2pkh);
    store.save_in_background();
  }
  store.wait_all();
  ASSERT_EQ(outcomes.size(), 8u);
  for (const auto& o : outcomes) EXPECT_FALSE(o.error) << *o.error;
  EXPECT_EQ(ZUTWallet::load(file, PASSWORD)->get_all_addresses(), wallet->get_all_addresses());
}

// "Save the wallet as…": the file, its lock and every later save move to the new path; the old
// file keeps what it had and is free for others. A new password holds for every later save.
TEST(Store, MovesToAnotherFileAndPassword) {
  TempDir dir;
  const std::string old_file = dir.path + "/old.zutw", new_file = dir.path + "/new.zutw";
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  WalletStore store(*wallet);
  store.save_as(old_file, PASSWORD);
  const size_t before = ZUTWallet::load(old_file, PASSWORD)->address_count();

  EXPECT_THROW(store.save_as(old_file + "/x.zutw"), std::exception);  // under a file, not a folder
  EXPECT_EQ(store.path(), old_file);                                  // a refused move changes nothing

  store.save_as(new_file);
  EXPECT_EQ(store.path(), new_file);
  EXPECT_NO_THROW(WalletLock::acquire(old_file));
  EXPECT_THROW(WalletLock::acquire(new_file), InvalidValue);
  wallet->new_address(AddressKind::p2wpkh);
  store.save_in_background();
  store.wait_all();
  EXPECT_EQ(ZUTWallet::load(old_file, PASSWORD)->address_count(), before);
  EXPECT_EQ(ZUTWallet::load(new_file, PASSWORD)->address_count(), wallet->address_count());

  const std::string next = "another password 123";
  EXPECT_THROW(store.change_password("wrong password", next), InvalidValue);
  store.change_password(PASSWORD, next);
  EXPECT_TRUE(store.has_password(next));
  wallet->new_address(AddressKind::p2wpkh);
  store.save();
  EXPECT_EQ(ZUTWallet::load(new_file, next)->address_count(), wallet->address_count());
  EXPECT_THROW(store.check_password(PASSWORD), InvalidValue);
}

}  // namespace
