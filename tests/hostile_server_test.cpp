// The CLI against a server that invents a wallet's history: each behaviour of the hostile
// server's table, and what `history`, `quantum-report` and `move-to-pq --only-exposed` make of
// it. Figures come from checked bytes or are shown as unknown.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/hostile_server.h"
#include "tests/support/phrases.h"
#include "tests/support/process.h"

namespace {

using zut::COIN;
using zut::MAX_MONEY;
using zut::test::Hostile;
using zut::test::HostileServer;

using zut::test::PHRASE;

// One row of the table: the server's behaviour and the amounts, in base units, that
// `quantum-report` must print for it. Where the address can be read the three amounts add up to 3
// * COIN, so a coin moves between exposed and unknown but is never lost or counted twice.
struct Expect {
  Hostile behaviour;
  int64_t hidden, exposed, unknown;
  bool spend_read;  // the row of S has amounts
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Expect; a failing case is then printed by its behaviour.
void PrintTo(const Expect& e, std::ostream* os) { zut::test::PrintTo(e.behaviour, os); }

class HostileCli : public ::testing::TestWithParam<Expect> {
 protected:
  // Runs once for the whole table: every case reads the same restored wallet file, and the address
  // and scripthash taken from it here are what each case's server is built with.
  static void SetUpTestSuite() {
    setenv("ZUT_WALLET_PASSWORD", "hostile", 1);
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("zut-hostile-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    file = (dir / "w.zutw").string();
    ASSERT_EQ(zut::test::run_program(ZUT_CLI, {"wallet-restore", file, PHRASE}).code, 0);
    const auto info = nlohmann::json::parse(zut::test::run_program(ZUT_CLI, {"wallet-info", file}).out);
    address = info["addresses"][0]["address"];
    scripthash = info["addresses"][0]["scripthash"];
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A failed run is recorded and yields an empty object; unparsed output never reaches the
  // JSON parser.
  static nlohmann::json ok(const std::vector<std::string>& args) {
    const auto r = zut::test::run_program(ZUT_CLI, args);
    EXPECT_EQ(r.code, 0) << r.out.substr(0, 2000);
    return r.code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
  }

  // Static, since GoogleTest makes a new fixture object for each case while these are filled only
  // once.
  static inline std::filesystem::path dir;
  static inline std::string file, address, scripthash;
};

// Gives JSON null when the txid is not listed, which the caller tells from a row with is_object().
nlohmann::json row_of(const nlohmann::json& history, const std::string& txid) {
  for (const auto& r : history["transactions"])
    if (r["txid"] == txid) return r;
  return nullptr;
}

}  // namespace

TEST_P(HostileCli, FiguresComeFromCheckedBytesOrAreUnknown) {
  const Expect want = GetParam();
  HostileServer server(want.behaviour, address, scripthash);

  const auto report = ok({"quantum-report", file, server.hostport()});
  EXPECT_EQ(report["safe"], 0);
  EXPECT_EQ(report["hidden"], want.hidden);
  EXPECT_EQ(report["exposed"], want.exposed);
  EXPECT_EQ(report["unknown"], want.unknown);

  const auto history = ok({"history", file, server.hostport()});
  if (want.behaviour == Hostile::HeightNotANumber) {
    // The address could not be read: nothing of it is listed, and the sync says so.
    EXPECT_TRUE(history["transactions"].empty());
    // Has to come before the return: this case lists no rows, so the lookups of S and F below do
    // not apply to it.
    const auto sync = ok({"sync", file, server.hostport()});
    EXPECT_EQ(sync["status"], "Synced with errors: 1 address(es) failed — retrying on next block");
    EXPECT_EQ(sync["confirmed"], 0);
    return;
  }
  const auto s = row_of(history, server.S);
  ASSERT_TRUE(s.is_object());
  // An unread spend must show null, not 0.
  EXPECT_EQ(!s["sent"].is_null(), want.spend_read);
  // What F paid in stays known even when the spend from it could not be read.
  EXPECT_EQ(row_of(history, server.F)["received"], 3 * COIN);

  switch (want.behaviour) {
    case Hostile::InventedAboveTip: {
      // Self-consistent, so it is listed, but never as confirmed: pending, on top.
      const auto x = history["transactions"][0];
      EXPECT_EQ(x["txid"], server.invented);
      EXPECT_EQ(x["confirmations"], 0);
      EXPECT_EQ(x["received"], MAX_MONEY);
      break;
    }
    case Hostile::BeyondSupply: EXPECT_TRUE(row_of(history, server.invented)["received"].is_null()); break;
    case Hostile::HugeHistory: EXPECT_EQ(history["transactions"].size(), HostileServer::HUGE_HISTORY + 3); break;
    default: break;
  }

  // Run directly and not through ok(), which would record the expected exit code 1 as a failure.
  if (want.unknown > 0) {
    // Which coins are exposed cannot be told: a move of only those is refused, nothing is sent.
    const auto r = zut::test::run_program(ZUT_CLI, {"move-to-pq", file, server.hostport(), "--only-exposed"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Exposure unknown: 3.00000000 ZUT"), std::string::npos) << r.out;
    const auto methods = server.server().methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.transaction.broadcast"), 0);
  }
}

// InventedAboveTip and BeyondSupply keep exposed at 3 * COIN: the invented amounts must not enter
// the report.
INSTANTIATE_TEST_SUITE_P(Table, HostileCli,
                         ::testing::Values(Expect{Hostile::Honest, 0, 3 * COIN, 0, true},
                                           Expect{Hostile::SpendUnanswered, 0, 0, 3 * COIN, false},
                                           Expect{Hostile::SpendSwapped, 0, 0, 3 * COIN, false},
                                           Expect{Hostile::InventedAboveTip, 0, 3 * COIN, 0, true},
                                           Expect{Hostile::BeyondSupply, 0, 3 * COIN, 0, true},
                                           Expect{Hostile::HeightNotANumber, 0, 0, 0, false},
                                           Expect{Hostile::HugeHistory, 0, 3 * COIN, 0, true}),
                         [](const auto& info) {
                           // GoogleTest needs a distinct name for each case, so the name comes
                           // from the shared list of behaviours.
                           for (const auto& c : zut::test::hostile_cases())
                             if (c.behaviour == info.param.behaviour) return std::string(c.name);
                           return std::string("Unknown");
                         });
