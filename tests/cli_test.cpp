// Runs zut-wallet-cli as a user does and checks its output contract.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/crypto.h"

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

TEST(Cli, PostQuantumSignatures) {
  auto keys = ok({"pq-keygen"});
  std::string priv = keys["privkey"], pub = keys["pubkey"];
  EXPECT_EQ(priv.size(), 2 * 2560u);
  EXPECT_EQ(pub.size(), 2 * 1312u);
  std::string msg(64, 'a');
  std::string sig = ok({"pq-sign", priv, msg})["signature"];
  EXPECT_EQ(sig.size(), 2 * 2420u);
  EXPECT_EQ(ok({"pq-verify", pub, msg, sig})["valid"], true);
  EXPECT_EQ(ok({"pq-verify", pub, std::string(64, 'b'), sig})["valid"], false);
  EXPECT_EQ(ok({"pq-verify", pub, msg, "00"})["valid"], false);
  CliRun r = cli({"pq-sign", "00", msg});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Invalid PQ private key size: 1\n");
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
