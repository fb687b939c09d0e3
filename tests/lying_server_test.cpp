// Payments against a server that lies (tests/support/lying_proxy.h) in front of the local network:
// each lie of the table against the CLI's `send` and `move-to-pq` and the window's payment and
// move. Whatever the lie, the wallet either refuses the coin before anything leaves, or pays
// exactly the fee it shows; honest, it pays.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>

#include "core/crypto.h"
#include "core/spend.h"
#include "core/transaction/parse.h"
#include "core/wallet.h"
#include "gui/window/window.h"
#include "tests/support/window_parts.h"
#include "tests/support/gui_main.h"
#include "tests/support/gui_wait.h"
#include "tests/support/local_net.h"
#include "tests/support/lying_proxy.h"
#include "tests/support/phrases.h"
#include "tests/support/process.h"

using namespace zut;
using test::Lie;

namespace {

const std::string& ALICE = zut::test::PHRASE;
const std::string& BOB = zut::test::SECOND_PHRASE;
const std::string PASSWORD = "lying server password";
// From the two legacy coins: small enough that they cover it even as listed a hundredth of
// their worth, so the coin checks, not the coin selection, decide.
constexpr int64_t PAY = 1'500'000;
const std::string PAY_TEXT = "0.015";
// The wait for one reply, of the window and the CLI: a lie that never answers costs this, twice
// (the history's fetch, then the payment's). Every honest reply comes from the devnet in this
// process, far within it on a loaded machine.
constexpr std::chrono::milliseconds REQUEST_LIMIT{5000};

enum class Surface { Cli, Window };
enum class Spend { Pay, Move };
struct Way {
  const char* name;
  Surface surface;
  Spend spend;
};
constexpr std::array<Way, 4> WAYS = {{
    {"CliSend", Surface::Cli, Spend::Pay},
    {"CliMoveToPq", Surface::Cli, Spend::Move},
    {"WindowSend", Surface::Window, Spend::Pay},
    {"WindowMoveToPq", Surface::Window, Spend::Move},
}};

// What the user was told.
struct Outcome {
  bool sent = false;
  std::string txid;
  int64_t fee = 0;
  std::string text;  // the CLI's output, or the window's box or error
};

// The CLI on the local network with the password in its environment; stderr joins stdout.
test::ProcessRun run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "--devnet");
  return test::run_program(ZUT_CLI, args, "ZUT_WALLET_PASSWORD=" + test::shell_quote(PASSWORD));
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Accepts every message box the window opens, keeping its text.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->text();
        box->accept();
      }
    });
    _timer.start(50);
  }
  QStringList texts;

 private:
  QTimer _timer;
};

// Waits for `pred`, asking the window for a synchronisation every half second meanwhile (the
// relay passes on no notifications).
bool settle(ZUTWalletWindow& w, const std::function<bool()>& pred) {
  QElapsedTimer since;
  since.start();
  return test::wait_for([&] {
    if (pred()) return true;
    if (since.elapsed() > 500) {
      w.bridge().sync_wallet();
      since.restart();
    }
    return false;
  });
}

std::vector<Lie> every_lie() {
  std::vector<Lie> out;
  for (const auto& r : test::LIES) out.push_back(r.lie);
  return out;
}

// Names in test listings instead of the bytes of the parameters.
void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class LyingServer : public ::testing::TestWithParam<std::tuple<Lie, Way>> {
 protected:
  void SetUp() override {
    setenv("ZUT_REQUEST_TIMEOUT", std::to_string(REQUEST_LIMIT.count() / 1000).c_str(), 1);
    _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
    path = dir.filePath("alice.zutw").toStdString();
    auto wallet = ZUTWallet::from_mnemonic(ALICE);
    legacy = wallet->get_receive_address();
    segwit = wallet->new_address(AddressKind::p2wpkh);
    wallet->save(path, PASSWORD);
    bob = ZUTWallet::from_mnemonic(BOB)->get_receive_address();
    // Two legacy coins alike but for their funding transactions, and a SegWit one.
    for (const auto& a : {legacy, legacy, segwit}) net.call("devnet.fund", {a, 1});
    on_disk = file_bytes(path);
    proxy.set_lie(std::get<0>(GetParam()));
  }
  void TearDown() override { _set_oqs_candidates(std::nullopt); }

  std::string hostport() const { return "127.0.0.1:" + std::to_string(proxy.port()); }

  Outcome cli_spend(Spend spend) {
    const std::vector<std::string> args = spend == Spend::Pay
                                              ? std::vector<std::string>{"send",   path,          hostport(),
                                                                         "--to",   bob,           "--amount",
                                                                         PAY_TEXT, "--coin-type", "p2pkh"}
                                              : std::vector<std::string>{"move-to-pq", path, hostport()};
    const auto [code, out] = run_cli(args);
    Outcome o;
    o.text = out;
    if (code == 0) {
      const Json j = Json::parse(out, nullptr, false);
      if (j.is_discarded() || !j.contains("txid") || !j.contains("fee")) {
        ADD_FAILURE() << "not the JSON of a payment: " << out;
        return o;
      }
      o.sent = true;
      o.txid = j["txid"].get<std::string>();
      o.fee = j["fee"].get<int64_t>();
    } else {
      EXPECT_EQ(code, 1) << out;
      EXPECT_NE(out.find("error: Cannot spend coin"), std::string::npos) << out;
    }
    return o;
  }

  std::unique_ptr<ZUTWalletWindow> open_window() {
    auto w = std::make_unique<ZUTWalletWindow>();
    w->bridge().servers = {{"127.0.0.1", proxy.port(), false}};
    w->bridge().session.net.timers.request = REQUEST_LIMIT;
    w->set_wallet(ZUTWallet::load(path, PASSWORD));
    w->use_file(QString::fromStdString(path), QString::fromStdString(PASSWORD));
    QObject::connect(&w->bridge(), &AsyncBridge::error_sig, w.get(), [this](const QString& e) { errors << e; });
    w->_show_wallet();
    return w;
  }

  Outcome window_spend(ZUTWalletWindow& w, Spend spend) {
    BoxAnswerer boxes;
    const auto errors_before = errors.size();
    if (spend == Spend::Pay)
      w.bridge().send_tx(QString::fromStdString(bob), PAY, std::nullopt, AddressKind::p2pkh);
    else
      w.bridge().move_to_pq(move_candidates(*w.wallet(), w.bridge().chain_height(),
                                            w.bridge().session.history.spent_scripts(), false),
                            TxBuilder::FEE_RATE);
    Outcome o;
    if (!test::wait_for([&] { return !boxes.texts.isEmpty() || errors.size() > errors_before; })) {
      ADD_FAILURE() << "neither sent nor refused: " << w.wallet_page()->console()->toPlainText().toStdString();
      return o;
    }
    const QString console = w.wallet_page()->console()->toPlainText();
    if (boxes.texts.isEmpty()) {
      o.text = errors.last().toStdString();
      EXPECT_TRUE(console.contains("Error: Cannot spend coin")) << console.toStdString();
      return o;
    }
    const QString box = boxes.texts.first();
    o.text = box.toStdString();
    const auto txid = QRegularExpression("TXID:\\n([0-9a-f]{64})").match(box);
    const auto fee = QRegularExpression("Fee: ([0-9.]+) ZUT").match(box);
    if (!txid.hasMatch() || !fee.hasMatch()) {
      ADD_FAILURE() << "not the box of a payment: " << o.text;
      return o;
    }
    o.sent = true;
    o.txid = txid.captured(1).toStdString();
    o.fee = parse_amount(fee.captured(1).toStdString()).value_or(-1);
    EXPECT_TRUE(console.contains("✅ TX sent: " + txid.captured(1) + " (fee " + fee.captured(1) + " ZUT)"))
        << console.toStdString();
    return o;
  }

  // Refused: nothing left and the file is as it was (a synchronisation finds no address to add:
  // every funded one is in the book). Sent: one broadcast, whose fee on the chain is the fee shown.
  void expect_truthful(const Outcome& o) {
    const auto sent = proxy.broadcasts();
    if (!o.sent) {
      EXPECT_TRUE(sent.empty()) << o.text;
      EXPECT_TRUE(file_bytes(path) == on_disk) << "the wallet file changed on a refusal: " << o.text;
      return;
    }
    ASSERT_EQ(sent.size(), 1u) << o.text;
    EXPECT_EQ(parse_transaction_hex(sent.back()).txid(), o.txid);
    const Json tx = net.call("blockchain.transaction.get", {o.txid, true});
    EXPECT_EQ(std::llround(tx["fee"].get<double>() * 1e8), o.fee) << o.text;
  }

  // The wallet's coins against the devnet's.
  bool coins_match_chain(const ZUTWallet& w) {
    std::set<std::tuple<std::string, uint32_t, int64_t>> chain, mine;
    for (const auto& a : {legacy, segwit})
      for (const auto& u : net.call("blockchain.scripthash.listunspent", {script_to_scripthash(address_to_script(a))}))
        chain.emplace(u["tx_hash"].get<std::string>(), u["tx_pos"].get<uint32_t>(), u["value"].get<int64_t>());
    for (const auto& u : w.utxos()) mine.emplace(u.txid, u.vout, u.value);
    return chain == mine;
  }

  test::LocalNet net;
  test::LyingProxy proxy{net};
  QTemporaryDir dir;
  std::string path, legacy, segwit, bob, on_disk;
  QStringList errors;
};

TEST_P(LyingServer, RefusesOrShowsTheFeeItPays) {
  const Lie lie = std::get<0>(GetParam());
  const Way way = std::get<1>(GetParam());
  if (way.surface == Surface::Cli) {
    const Outcome o = cli_spend(way.spend);
    RecordProperty("outcome", o.sent ? "sent" : "refused");
    RecordProperty("shown", o.text);
    expect_truthful(o);
    EXPECT_TRUE(o.sent || lie != Lie::None) << o.text;
    return;
  }

  auto w = open_window();
  ASSERT_TRUE(settle(*w, [&] { return w->wallet()->utxo_count() >= 3 && w->bridge().chain_height() > 0; }))
      << w->wallet_page()->console()->toPlainText().toStdString();
  const Outcome first = window_spend(*w, way.spend);
  RecordProperty("outcome", first.sent ? "sent" : "refused");
  RecordProperty("shown", first.text);
  expect_truthful(first);
  EXPECT_TRUE(first.sent || lie != Lie::None) << first.text;
  if (!first.sent) {
    // The server turns honest: the refusal left nothing in the way of the payment.
    proxy.set_lie(Lie::None);
    ASSERT_TRUE(settle(*w, [&] { return coins_match_chain(*w->wallet()); }))
        << w->wallet_page()->console()->toPlainText().toStdString();
    const Outcome again = window_spend(*w, way.spend);
    EXPECT_TRUE(again.sent) << again.text;
    expect_truthful(again);
  }
  w->wait_for_saves();
  w.reset();
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingServer,
                         ::testing::Combine(::testing::ValuesIn(every_lie()), ::testing::ValuesIn(WAYS)),
                         [](const ::testing::TestParamInfo<LyingServer::ParamType>& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  test::rule_of(std::get<0>(info.param)).name;
                         });

}  // namespace

int main(int argc, char** argv) { return zut::test::run_gui_tests(argc, argv, ZUT_DEVNET); }
