// Runs zut-wallet-cli as a user does and checks its output contract.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "tests/support/fake_electrum_server.h"

namespace {

struct CliRun {
  int code;
  std::string out;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

CliRun cli(const std::vector<std::string>& args) {
  std::string cmd = quote(ZUT_CLI);
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {WEXITSTATUS(status), out};
}

nlohmann::json ok(const std::vector<std::string>& args) {
  CliRun r = cli(args);
  EXPECT_EQ(r.code, 0) << r.out;
  return nlohmann::json::parse(r.out);
}

const std::string PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

}  // namespace

TEST(Cli, KeysAndAddresses) {
  auto m = ok({"mnemonic-new"});
  EXPECT_TRUE(zut::validate_mnemonic(m["mnemonic"].get<std::string>()));
  EXPECT_EQ(ok({"mnemonic-check", PHRASE})["valid"], true);
  EXPECT_EQ(ok({"mnemonic-check", PHRASE + " about"})["valid"], false);
  auto seed = ok({"mnemonic-seed", PHRASE, "--passphrase", "TREZOR"})["seed"].get<std::string>();
  EXPECT_EQ(seed.substr(0, 16), "c55257c360c07c72");

  auto d = ok({"derive", "000102030405060708090a0b0c0d0e0f", "m/0'/1"});
  EXPECT_EQ(d["privkey"], "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368");
  EXPECT_EQ(d["depth"], 2);
  EXPECT_EQ(d["fingerprint"], "5c1bd648");
  EXPECT_EQ(d["index"], 1);

  auto a = ok({"address", "p2wpkh", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"});
  EXPECT_EQ(a["address"], "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj");
  EXPECT_EQ(a["script"], "0014751e76e8199196d454941c45d1b3a323f1433bd6");
  auto dec = ok({"decode-address", "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh"});
  EXPECT_EQ(dec["kind"], "p2pkh");
  EXPECT_EQ(dec["script"], "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac");
}

TEST(Cli, Failures) {
  CliRun r = cli({"decode-address", "xyz"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Unknown address format: xyz\n");
  EXPECT_EQ(cli({"derive", "00", "m/x"}).code, 1);
  EXPECT_EQ(cli({"address", "p2pq", "00"}).code, 1);
  EXPECT_EQ(cli({"no-such-command"}).code, 2);
  EXPECT_EQ(cli({"derive", "00"}).code, 2);
  EXPECT_EQ(cli({}).code, 2);
}

TEST(Cli, ServerCall) {
  zut::test::FakeElectrumServer server;
  server.on("blockchain.scripthash.get_balance", zut::test::FakeReply::ok({{"confirmed", 5}, {"unconfirmed", -1}}));
  server.on("bad", zut::test::FakeReply::fail({{"code", 1}, {"message", "M"}}));
  std::string at = "127.0.0.1:" + std::to_string(server.port());

  CliRun r = cli({"server-call", at, "blockchain.scripthash.get_balance", "[\"ab\u00e9\"]"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"result\":{\"confirmed\":5,\"unconfirmed\":-1}}\n");
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id": 1, "method": "server.version", "params": ["ZUT-Wallet/3.3", "1.4"]})");
  EXPECT_EQ(lines[1], R"({"id": 2, "method": "blockchain.scripthash.get_balance", "params": ["ab\u00e9"]})");

  EXPECT_EQ(ok({"server-call", at, "server.ping"}), nlohmann::json({{"result", nullptr}}));
  r = cli({"server-call", at, "bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: {'code': 1, 'message': 'M'}\n");
  EXPECT_EQ(cli({"server-call", at, "server.ping", "{\"not\": \"an array\"}"}).code, 1);
  EXPECT_EQ(cli({"server-call", "127.0.0.1", "server.ping"}).code, 1);
  EXPECT_EQ(cli({"server-call", at}).code, 2);
  // Nobody listens there any more.
  uint16_t gone;
  {
    zut::test::FakeElectrumServer closed;
    gone = closed.port();
  }
  r = cli({"server-call", "127.0.0.1:" + std::to_string(gone), "server.ping"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Could not connect to 127.0.0.1:" + std::to_string(gone) + "\n");
}
