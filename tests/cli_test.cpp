// Runs zut-wallet-cli as a user does and checks its output contract.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/settings.h"
#include "core/wallet.h"
#include "tests/support/coins.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/phrases.h"
#include "tests/support/process.h"

namespace {

using CliRun = zut::test::ProcessRun;
using zut::test::shell_quote;

// ZUT_CLI ARGS, with `prefix` before it in the shell.
CliRun run_cli(const std::string& prefix, const std::vector<std::string>& args) {
  // The result's `out` holds standard error as well as standard output: the tests below find
  // "error: ..." lines in it, though the CLI prints those on standard error. A test that has to
  // tell the two streams apart uses cli_split.
  return zut::test::run_program(ZUT_CLI, args, prefix);
}

// The child inherits this process's environment, so a test that has called setenv for
// ZUT_WALLET_PASSWORD gives each later run that password without passing it here.
CliRun cli(const std::vector<std::string>& args) { return run_cli("", args); }

// Runs a command that must succeed and returns its output as JSON. The whole output has to be one
// JSON document: parse throws on an error line or on trailing text, and GoogleTest then fails the
// test with that exception. The check before it is an EXPECT because ASSERT cannot be used in a
// function that returns a value; it also puts the raw output into the report before parse throws.
nlohmann::json ok(const std::vector<std::string>& args) {
  CliRun r = cli(args);
  EXPECT_EQ(r.code, 0) << r.out;
  return nlohmann::json::parse(r.out);
}

using zut::test::PHRASE;
using zut::test::txid_of;

}  // namespace

// Checks the commands that need no wallet file against fixed vectors, so a change in derivation,
// hashing or address encoding shows up as a changed constant.
TEST(Cli, KeysAndAddresses) {
  auto m = ok({"mnemonic-new"});
  EXPECT_TRUE(zut::validate_mnemonic(m["mnemonic"].get<std::string>()));
  EXPECT_EQ(ok({"mnemonic-check", PHRASE})["valid"], true);
  // One more word can never give a valid phrase: the accepted lengths are 12, 15, 18, 21 and 24
  // words, all multiples of three, so any of them plus one falls outside the list.
  EXPECT_EQ(ok({"mnemonic-check", PHRASE + " about"})["valid"], false);
  // The passphrase goes into the BIP39 seed along with the words. The first 16 hex digits, 8 bytes
  // of the seed, are enough to tell a wrong salt or a dropped passphrase.
  auto seed = ok({"mnemonic-seed", PHRASE, "--passphrase", "TREZOR"})["seed"].get<std::string>();
  EXPECT_EQ(seed.substr(0, 16), "c55257c360c07c72");

  // The path has two steps, so depth is 2. The last step is not hardened, so index is plain 1,
  // without the 0x80000000 that a hardened step would add. The fingerprint is that of the parent
  // key, m/0', as BIP32 defines it, not that of the derived key.
  auto d = ok({"derive", "000102030405060708090a0b0c0d0e0f", "m/0'/1"});
  EXPECT_EQ(d["privkey"], "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368");
  EXPECT_EQ(d["depth"], 2);
  EXPECT_EQ(d["fingerprint"], "5c1bd648");
  EXPECT_EQ(d["index"], 1);

  // The script is 00 (witness version 0), 14 (a push of 20 bytes) and the 20-byte hash of the
  // public key. The decode check below uses a legacy address of the same hash, so the two commands
  // are tied to each other: 751e76e8... must appear in both scripts.
  auto a = ok({"address", "p2wpkh", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"});
  EXPECT_EQ(a["address"], "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj");
  EXPECT_EQ(a["script"], "0014751e76e8199196d454941c45d1b3a323f1433bd6");
  auto dec = ok({"decode-address", "RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh"});
  EXPECT_EQ(dec["kind"], "p2pkh");
  EXPECT_EQ(dec["script"], "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac");
}

// Keys, messages and signatures travel as hex, hence the factor 2 in each size. The round trip
// signs with a fresh key, then changes one input at a time so that a verify that accepts
// everything would be caught.
TEST(Cli, PostQuantumSignatures) {
  auto keys = ok({"pq-keygen"});
  std::string priv = keys["privkey"], pub = keys["pubkey"];
  EXPECT_EQ(priv.size(), 2 * 2560u);
  EXPECT_EQ(pub.size(), 2 * 1312u);
  // 64 hex digits stand for a 32-byte message; the second message below has the same length, so
  // its refusal comes from the content and not from the size.
  std::string msg(64, 'a');
  std::string sig = ok({"pq-sign", priv, msg})["signature"];
  EXPECT_EQ(sig.size(), 2 * 2420u);
  EXPECT_EQ(ok({"pq-verify", pub, msg, sig})["valid"], true);
  EXPECT_EQ(ok({"pq-verify", pub, std::string(64, 'b'), sig})["valid"], false);
  // A signature of the wrong length is an answer, not a failure: the command still exits 0 and
  // reports false. A private key of the wrong length, in the next step, is an error with exit 1,
  // and "00" is reported as size 1 because it is one byte.
  EXPECT_EQ(ok({"pq-verify", pub, msg, "00"})["valid"], false);
  CliRun r = cli({"pq-sign", "00", msg});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Invalid PQ private key size: 1\n");
}

// Separates the two failure codes. Exit 1 means the command line was well formed but its content
// was refused, such as a bad path or address kind; exit 2 means the command is unknown or has the
// wrong number of arguments. Scripts may branch on this, so a new check must pick the right side.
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

namespace {

// Runs with the password on standard input instead of the environment.
CliRun cli_stdin(const std::string& input, const std::vector<std::string>& args) {
  // printf '%s' passes the input byte for byte, with no escapes expanded and no line feed added,
  // so a test decides itself whether the password line is ended. `env -u` is needed because the
  // tests set the variable in this process and the child would inherit it. The exit code of a
  // pipeline is that of its last command, here the CLI.
  return run_cli("printf '%s' " + shell_quote(input) + " | env -u ZUT_WALLET_PASSWORD ", args);
}

// A fresh folder for one test, removed with all it holds when the object goes out of scope, which
// also covers an early return from a failed ASSERT.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/zut_cli_XXXXXX";
    path = mkdtemp(tmpl);
  }
  // The removal is recursive because the tests leave wallets, backups and links behind. It needs
  // write permission on the folder, so a test that takes that away has to give it back first.
  ~TempDir() { std::system(("rm -rf " + shell_quote(path)).c_str()); }
};

}  // namespace

// Follows one wallet file from creation through info, a new address and restoring, then loads a
// file made elsewhere. The steps build on each other: the counts checked later include the
// addresses made earlier.
TEST(Cli, WalletFile) {
  TempDir dir;
  std::string file = dir.path + "/w.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  auto created = ok({"wallet-create", file});
  EXPECT_TRUE(zut::validate_mnemonic(created["mnemonic"].get<std::string>()));
  EXPECT_EQ(created["addresses"].size(), 10u);
  // Creating over an existing file must be refused, since that would destroy the keys in it. The
  // wallet is opened again below with its first address unchanged, which confirms the refusal left
  // it alone.
  CliRun again = cli({"wallet-create", file});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "error: File already exists: " + file + "\n");

  // The password from standard input, without its line feed.
  CliRun info = cli_stdin("cli password\n", {"wallet-info", file});
  // An ASSERT, because parsing the output of a failed run would throw and hide the reason it
  // printed.
  ASSERT_EQ(info.code, 0) << info.out;
  auto j = nlohmann::json::parse(info.out);
  EXPECT_EQ(j["network"], "mainnet");
  // A new wallet has 10 receiving and 3 change addresses, 13 in all, receiving ones first. Entry
  // 12 is therefore the third change address, index 2 on branch 1: m/44'/60'/0'/1/2. wallet-create
  // lists just the 10 receiving ones.
  EXPECT_EQ(j["receive_index"], 10);
  EXPECT_EQ(j["change_index"], 3);
  ASSERT_EQ(j["addresses"].size(), 13u);
  EXPECT_EQ(j["addresses"][0]["address"], created["addresses"][0]);
  EXPECT_EQ(j["addresses"][12]["path"], "m/44'/60'/0'/1/2");
  EXPECT_EQ(info.out.find("privkey"), std::string::npos);
  // Only the line feed is taken off the password. The space before it belongs to the password, so
  // "cli password " is a different one and does not open the file.
  EXPECT_EQ(cli_stdin("cli password \n", {"wallet-info", file}).out, "error: Wrong password\n");

  // The new address goes to the end of the book, at entry 13, and moves the change counter from 3
  // to 4 although it is of another kind than the first three. The second run reads it from the
  // file, which proves that it was saved and not just printed.
  auto sw = ok({"wallet-new-address", file, "p2wpkh", "--change"});
  auto after = ok({"wallet-info", file});
  EXPECT_EQ(after["addresses"].size(), 14u);
  EXPECT_EQ(after["addresses"][13]["address"], sw["address"]);
  EXPECT_EQ(after["addresses"][13]["is_change"], true);
  EXPECT_EQ(after["change_index"], 4);
  EXPECT_EQ(cli({"wallet-new-address", file, "p2sh"}).code, 2);

  auto restored = ok({"wallet-restore", dir.path + "/r.zutw", PHRASE});
  EXPECT_EQ(restored["addresses"][0], "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j");
  // The phrase is checked before the file is created, so a refused restore leaves nothing at that
  // path and the user can run the command again with the same name.
  EXPECT_EQ(cli({"wallet-restore", dir.path + "/x.zutw", "not a phrase"}).out,
            "error: Invalid mnemonic: word 1 \"not\" is not in the BIP39 word list\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/x.zutw"));

  // A phrase as pasted: any white space, any letter case. The file holds the clean phrase, the
  // only one loading takes.
  std::string messy = "\n  " + PHRASE + " \n";
  // Widens the space before each "abandon" to a tab and a space. After the replacement the space
  // before the same word still matches " abandon", so `at` has to move past it or the loop would
  // never end: a match at 2 puts the tab at 2 and the space at 3, and adding 3 goes on from 5,
  // inside the word.
  for (size_t at = 0; (at = messy.find(" abandon", at)) != std::string::npos; at += 3) messy.replace(at, 1, "\t ");
  messy.replace(messy.find("about"), 5, "ABOUT");
  auto pasted = ok({"wallet-restore", dir.path + "/m.zutw", messy});
  // The same addresses as from the tidy phrase show that the white space and the capitals were
  // removed before the seed was computed; the next check shows that the file written from it also
  // opens.
  EXPECT_EQ(pasted["addresses"], restored["addresses"]);
  EXPECT_EQ(ok({"wallet-info", dir.path + "/m.zutw"})["addresses"][0]["address"], restored["addresses"][0]);
  // The BIP39 primitives take the text as given.
  EXPECT_EQ(ok({"mnemonic-check", messy})["valid"], false);
  // The BIP39 seed is computed from the characters of the phrase, so extra spaces or capitals give
  // another seed, and thus other keys, without an error.
  EXPECT_NE(ok({"mnemonic-seed", messy})["seed"], ok({"mnemonic-seed", PHRASE})["seed"]);

  // A file from the independent writer, with its non-ASCII password.
  setenv("ZUT_WALLET_PASSWORD", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93 ", 1);
  auto kinds = ok({"wallet-info", std::string(ZUT_TEST_DATA_DIR) + "/wallet_all_kinds.zutw"});
  EXPECT_EQ(kinds["addresses"].back()["addr_type"], "p2pq");
  // All tests of this program share one process, so a password left in the environment would reach
  // the tests that follow.
  unsetenv("ZUT_WALLET_PASSWORD");
}

// --devnet makes the local network's wallets: its own address prefixes and derivation coin. A
// file opens only with the network it was made for, and a refusal changes nothing; neither
// network pays the other's addresses.
TEST(Cli, DevnetWallets) {
  TempDir dir;
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  const std::string dev = dir.path + "/dev.zutw", main = dir.path + "/main.zutw";
  // Takes the arguments by value because it puts --devnet in front of them. It has to be the
  // first: after the command name the option is refused.
  auto devnet_ok = [](std::vector<std::string> args) {
    args.insert(args.begin(), "--devnet");
    return ok(args);
  };
  auto restored = devnet_ok({"wallet-restore", dev, PHRASE});
  // The phrase is the one that gives RFVF... on the main network. Both the derivation path (coin
  // 1' instead of 60') and the address prefix differ, so the two wallets share no keys at these
  // paths.
  EXPECT_EQ(restored["addresses"][0], "dJiu2GdFzF7iwCwEJQip7b3sg3cZXrj2SC");
  const auto created = devnet_ok({"wallet-create", dir.path + "/new.zutw"});
  for (const auto& a : created["addresses"]) EXPECT_EQ(a.get<std::string>()[0], 'd') << a;
  const std::string seg = devnet_ok({"wallet-new-address", dev, "p2wpkh"})["address"];
  EXPECT_TRUE(seg.starts_with("zutdev1q")) << seg;
  auto info = devnet_ok({"wallet-info", dev});
  EXPECT_EQ(info["network"], "devnet");
  EXPECT_EQ(info["addresses"][0]["path"], "m/44'/1'/0'/0/0");
  // The public key is the one used in KeysAndAddresses. The middle of the address, which encodes
  // the hash, is the same on both networks; the prefix differs, and with it the six checksum
  // characters at the end, which in bech32 cover the prefix too.
  EXPECT_EQ(devnet_ok(
                {"address", "p2wpkh", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"})["address"],
            "zutdev1qw508d6qejxtdg4y5r3zarvary0c5xw7kn20vgk");
  const std::string main_first = ok({"wallet-restore", main, PHRASE})["addresses"][0];
  EXPECT_EQ(main_first, "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j");

  // Each file on the other network: refused at loading, before any server is asked, whatever
  // the command; the file and its folder stay as they were.
  const std::string utxos = dir.path + "/utxos.json";
  // The stream is a temporary, so it is flushed and closed at the end of the statement. The CLI,
  // started later, sees the complete file; a named stream still open here might not have written
  // it out.
  std::ofstream(utxos) << "[]";
  // The names in the folder, compared before and after a refused run, reveal a lock or temporary
  // file left behind, which comparing the wallet's bytes alone would miss.
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.insert(e.path().filename().string());
    return names;
  };
  auto bytes = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // One wallet file together with the wrong choice of network for it and the exact refusal
  // expected. The main-network file is opened with --devnet, the devnet file without it.
  struct Wrong {
    std::string file;
    bool devnet;  // the flag given
    std::string error;
  };
  for (const Wrong& w : {Wrong{dev, false, "error: This wallet file is for devnet: open it with --devnet\n"},
                         Wrong{main, true, "error: This wallet file is for mainnet: open it without --devnet\n"}}) {
    // Covers reading, writing and networked commands. The server address is one where no test
    // server runs, so a command that went to the network before checking the file would print a
    // connection error instead of the expected one. The build-tx and send lines are otherwise
    // complete, so usage errors cannot come first.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"wallet-info", w.file},
          {"wallet-new-address", w.file, "p2wpkh"},
          {"sync", w.file, "127.0.0.1:1"},
          {"send", w.file, "127.0.0.1:1", "--to", seg, "--amount", "1"},
          {"build-tx", w.file, "--utxos", utxos, "--to", main_first, "--amount", "1"}}) {
      std::vector<std::string> args = command;
      if (w.devnet) args.insert(args.begin(), "--devnet");
      SCOPED_TRACE(args[0] + " " + args[1]);
      // Taken again for each command, so that a change is put down to the command that made it.
      const auto before = listing();
      const std::string was = bytes(w.file);
      CliRun r = cli(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, w.error);
      EXPECT_EQ(bytes(w.file), was);
      EXPECT_EQ(listing(), before);
    }
  }

  // The other network's address, with coins enough or none: that is the reason, and no change
  // address is made for the payment that cannot be.
  struct Cross {
    // A payment from `file` to an address `to` of the other network. `coin_address` belongs to the
    // wallet itself, so that with coins present the address is the one thing wrong with the
    // payment. The main-network wallet is tried with both a segwit and a legacy devnet address.
    std::string file;
    bool devnet;
    std::string coin_address, to;
  };
  for (const Cross& c : {Cross{dev, true, seg, main_first}, Cross{main, false, main_first, seg},
                         Cross{main, false, main_first, restored["addresses"][0]}}) {
    for (const bool coins : {true, false}) {
      SCOPED_TRACE(c.to + (coins ? " with coins" : " without coins"));
      // One coin of 500,000,000 units, that is 5 coins, easily covers the payment of 1. With the
      // empty list the payment is also short of funds, yet the same address error is expected, so
      // the destination has to be checked before coins are selected.
      std::ofstream(utxos, std::ios::trunc) << (coins ? nlohmann::json::array({{{"txid", std::string(64, 'a')},
                                                                                {"vout", 0},
                                                                                {"value", 500'000'000},
                                                                                {"address", c.coin_address},
                                                                                {"height", 10}}})
                                                      : nlohmann::json::array());
      std::vector<std::string> args = {"build-tx", c.file, "--utxos", utxos, "--to", c.to, "--amount", "1"};
      if (c.devnet) args.insert(args.begin(), "--devnet");
      const std::string was = bytes(c.file);
      CliRun r = cli(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "error: Unknown address format: " + c.to + "\n");
      // Equal bytes mean that no change address was added. A build that made the change address
      // first and checked the destination afterwards would fail here.
      EXPECT_EQ(bytes(c.file), was);
    }
  }
  EXPECT_EQ(cli({"--devnet", "decode-address", main_first}).out, "error: Unknown address format: " + main_first + "\n");
  EXPECT_EQ(cli({"decode-address", seg}).out, "error: Unknown address format: " + seg + "\n");

  // With --devnet a server must name the local network's genesis: a main-network one is another
  // chain.
  zut::test::FakeElectrumServer main_server;
  // The port is asked from the server object, so no fixed port has to be free on the machine that
  // runs the tests.
  const std::string at = "127.0.0.1:" + std::to_string(main_server.port());
  const std::string other_chain = "error: server is on another chain (genesis " +
                                  std::string(zut::settings::GENESIS_HASH).substr(0, 16) + "…)\n";
  // One command without a wallet file and two with one: the check of the chain belongs to the
  // connection, not to the loading of a wallet. The message shows the first 16 digits of the
  // genesis hash the server named.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"server-call", at, "server.ping"}, {"sync", dev, at}, {"history", dev, at}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> line = args;
    line.insert(line.begin(), "--devnet");
    EXPECT_EQ(cli(line).out, other_chain);
  }
  // The same server without --devnet is accepted and answers the ping with null, so the refusals
  // above come from the network option and not from a faulty server.
  EXPECT_EQ(ok({"server-call", at, "server.ping"})["result"], nullptr);
  unsetenv("ZUT_WALLET_PASSWORD");
}

namespace {

struct SplitRun {
  int code;
  std::string out, err;
};

// Runs the CLI with `input` as its whole standard input (empty: at its end at once, so a password
// prompt cannot wait) and no password in the environment; standard output and error apart.
SplitRun cli_split(const std::vector<std::string>& args, const std::string& input = "") {
  // Standard error goes to a file because the shell helper returns a single captured stream. The
  // folder lives until the function returns, after the file has been read.
  TempDir dir;
  const std::string err_file = dir.path + "/stderr";
  std::string cmd = "printf '%s' " + shell_quote(input) + " | env -u ZUT_WALLET_PASSWORD " + shell_quote(ZUT_CLI);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  // The redirection comes last in the line and so applies to the CLI, the last command of the
  // pipeline, not to printf or to the pipeline as a whole.
  const CliRun run = zut::test::run_shell(cmd + " 2>" + shell_quote(err_file));
  std::ifstream in(err_file);
  const std::string err{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return {run.code, run.out, err};
}

// An empty `part` is found in any text, so a test case that leaves an expected text empty makes no
// demand here. HelpAndUsage adds its own check for the stream that has to be empty.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A std::string and not a character array, so that the tables below can join it to literals with
// +. It is a legacy address of the main network, which the --devnet case relies on.
const std::string LINK_ADDRESS = "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j";

}  // namespace

// Help, the version, and bad usage: exit 2 with the reason and the usage line, always before a
// password is read; a refusal exits 1.
TEST(Cli, HelpAndUsage) {
  const std::string wallet_info_help =
      "usage: zut-wallet-cli wallet-info FILE\n"
      "The wallet's counters and addresses in book order; no secret is printed.\n"
      "example: zut-wallet-cli wallet-info my.zutw\n";
  // One command line with its expected result. Without `exact` the two texts need only occur in
  // the output; with it both streams have to match in full, including a stream expected to be
  // empty.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;     // standard output holds this
    std::string err;     // standard error holds this
    bool exact = false;  // ... and nothing else
  };
  // The tests do not create w.zutw in the working folder, and nothing is expected to open it: a
  // usage error has to be found from the arguments alone. The case with a --bogus option shows
  // that --help wins over other mistakes. Two usage cases supply a password, so they also prove
  // that the error does not depend on a missing one.
  const std::vector<Case> cases = {
      {{"help"}, "", 0, "\n  wallet-restore FILE PHRASE\n      Creates a wallet file from a recovery phrase", ""},
      {{"help"}, "", 0, "Exit status: 0 done", ""},
      {{"--help"}, "", 0, "\n  help [COMMAND]\n", ""},
      {{"help", "wallet-info"}, "", 0, wallet_info_help, "", true},
      {{"wallet-info", "--help"}, "", 0, wallet_info_help, "", true},
      {{"wallet-info", "w.zutw", "--bogus", "--help"}, "", 0, wallet_info_help, "", true},
      {{"build-tx", "--help"},
       "",
       0,
       "usage: zut-wallet-cli build-tx FILE --utxos UTXOS.json --to ADDRESS --amount COINS",
       ""},
      {{"mnemonic-new", "--help"}, "", 0, "usage: zut-wallet-cli mnemonic-new\n", ""},
      {{"--version"}, "", 0, "zut-wallet-cli " ZUT_VERSION "\n", "", true},
      {{"--version", "x"}, "", 2, "", "zut-wallet-cli: --version takes no arguments\n"},
      {{"help", "no-such"}, "", 2, "", "zut-wallet-cli: no command no-such\nusage: zut-wallet-cli COMMAND"},
      {{"help", "sync", "send"}, "", 2, "", "usage: zut-wallet-cli COMMAND"},
      {{"no-such"}, "", 2, "", "zut-wallet-cli: unknown command no-such\nusage: zut-wallet-cli COMMAND"},
      {{}, "", 2, "", "usage: zut-wallet-cli COMMAND ARGS... (commands: mnemonic-new"},
      // Usage errors come before the password: with none given, reading one would exit 1 instead.
      {{"wallet-info"},
       "",
       2,
       "",
       "zut-wallet-cli: wallet-info takes 1 argument, not 0\nusage: zut-wallet-cli wallet-info FILE\n",
       true},
      {{"wallet-info", "a.zutw", "b.zutw"}, "", 2, "", "zut-wallet-cli: wallet-info takes 1 argument, not 2\n"},
      {{"wallet-info", "w.zutw", "--tls"}, "", 2, "", "zut-wallet-cli: unknown option --tls\n"},
      {{"sync", "w.zutw", "127.0.0.1:1", "--fee-rate=5"}, "", 2, "", "zut-wallet-cli: unknown option --fee-rate=5\n"},
      {{"server-call", "127.0.0.1:1"}, "", 2, "", "zut-wallet-cli: server-call takes 2 or 3 arguments, not 1\n"},
      {{"wallet-new-address", "w.zutw", "p2sh"},
       "cli password\n",
       2,
       "",
       "zut-wallet-cli: unknown address kind p2sh (p2pkh, p2wpkh or p2pq)\n"
       "usage: zut-wallet-cli wallet-new-address FILE p2pkh|p2wpkh|p2pq [--change]\n",
       true},
      {{"send", "w.zutw", "127.0.0.1:1", "--to", "x", "--amount", "1", "--coin-type", "P2PKH"},
       "",
       2,
       "",
       "unknown address kind P2PKH"},
      {{"send", "w.zutw", "127.0.0.1:1", "--amount", "1"}, "", 2, "", "zut-wallet-cli: send needs --to\n"},
      {{"mnemonic-seed", PHRASE, "--passphrase"}, "", 2, "", "zut-wallet-cli: --passphrase needs a value\n"},
      // A payment link names the payee once: no --to beside it, --amount only when it names none.
      {{"send", "w.zutw", "127.0.0.1:1", "--uri", "zut:x", "--to", "x"},
       "",
       2,
       "",
       "--uri and --to name the payee twice"},
      {{"send", "w.zutw", "127.0.0.1:1", "--uri", "zut:" + LINK_ADDRESS + "?amount=1", "--amount", "2"},
       "",
       2,
       "",
       "the link names its amount: --amount is not taken with it"},
      {{"send", "w.zutw", "127.0.0.1:1", "--uri", "zut:" + LINK_ADDRESS}, "", 2, "", "the link names no amount"},
      {{"send", "w.zutw", "127.0.0.1:1", "--uri", "zut:" + LINK_ADDRESS + "?amount=1&amount=1"},
       "",
       1,
       "",
       "error: Payment link: amount is given twice\n",
       true},
      {{"uri-parse"}, "", 2, "", "zut-wallet-cli: uri-parse takes 1 argument, not 0\n"},
      {{"uri-parse", "zut:" + LINK_ADDRESS + "?req-pay=1"},
       "",
       1,
       "",
       "error: Payment link: it requires \"req-pay\", which this wallet does not know\n",
       true},
      {{"--devnet", "uri-make", LINK_ADDRESS},
       "",
       1,
       "",
       "error: Payment link: the address " + LINK_ADDRESS + " is for mainnet, not for devnet\n",
       true},
      {{"uri-make", LINK_ADDRESS, "--amount", "1e3"}, "", 1, "", "error: Invalid amount: 1e3"},
      {{"uri-make", LINK_ADDRESS, "--label", "\xff"},
       "",
       1,
       "",
       "error: Payment link: label is not UTF-8 text\n",
       true},
      // A refusal quotes the link: its control and direction characters come out escaped, so
      // that a link cannot paint a line of its own on the terminal.
      {{"uri-parse", "zut:\r\x1b[2K{\"txid\":\"ab\",\"fee\":22600}\x1b[8m"},
       "",
       1,
       "",
       "error: Payment link: Unknown address format: \\u000d\\u001b[2K{\"txid\":\"ab\",\"fee\":22600}\\u001b[8m\n",
       true},
      {{"uri-parse", "zut:" + LINK_ADDRESS + "?req-\u202ex=1"},
       "",
       1,
       "",
       "error: Payment link: it requires \"req-\\u202ex\", which this wallet does not know\n",
       true},
      {{"no\x1b"
        "cmd"},
       "",
       2,
       "",
       "zut-wallet-cli: unknown command no\\u001bcmd\n"},
      // 1,000 characters of three bytes, nine each once percent-encoded.
      {{"uri-make", LINK_ADDRESS, "--label",
        [] {
          std::string label;
          // The euro sign is three bytes in UTF-8, each written as % and two digits, so 1000 of
          // them take 9000 characters. With "zut:" (4), the address (34) and "?label=" (7) the
          // link would be 9045 characters, the number in the expected message.
          for (int i = 0; i < 1000; ++i) label += "€";
          return label;
        }()},
       "",
       1,
       "",
       "error: Payment link: the label and message are too long: the link would be 9045 characters, at most 4096\n",
       true},
      // The network option: once, alone, before the command.
      {{"help"}, "", 0, "\nBefore the command:\n  --devnet\n      The local network (zut-devnet)", ""},
      {{}, "", 2, "", "\n       zut-wallet-cli --devnet COMMAND ARGS... (on the local network, zut-devnet)\n"},
      {{"--devnet", "help", "wallet-info"}, "", 0, wallet_info_help, "", true},
      {{"--devnet", "wallet-info", "--help"}, "", 0, wallet_info_help, "", true},
      {{"--devnet"}, "", 2, "", "usage: zut-wallet-cli COMMAND ARGS... (commands: mnemonic-new"},
      {{"--devnet", "wallet-info"},
       "",
       2,
       "",
       "zut-wallet-cli: wallet-info takes 1 argument, not 0\nusage: zut-wallet-cli wallet-info FILE\n",
       true},
      {{"--devnet", "--devnet", "wallet-info", "w.zutw"}, "", 2, "", "zut-wallet-cli: --devnet is given twice\n"},
      {{"--devnet=yes", "wallet-info", "w.zutw"}, "", 2, "", "zut-wallet-cli: --devnet takes no value\n"},
      {{"--devnet", "yes", "wallet-info", "w.zutw"}, "", 2, "", "zut-wallet-cli: unknown command yes\n"},
      {{"wallet-info", "w.zutw", "--devnet"},
       "cli password\n",
       2,
       "",
       "zut-wallet-cli: --devnet goes before the command: zut-wallet-cli --devnet wallet-info ...\n"
       "usage: zut-wallet-cli wallet-info FILE\n",
       true},
      {{"--devnet", "sync", "w.zutw", "127.0.0.1:1", "--devnet=1"},
       "",
       2,
       "",
       "zut-wallet-cli: --devnet goes before the command: zut-wallet-cli --devnet sync ...\n"},
      {{"wallet-backup", "w.zutw"}, "", 2, "", "zut-wallet-cli: wallet-backup takes 2 arguments, not 1\n"},
      {{"wallet-phrase", "w.zutw", "--yes"}, "", 2, "", "zut-wallet-cli: unknown option --yes\n"},
      {{"wallet-passwd"}, "", 2, "", "zut-wallet-cli: wallet-passwd takes 1 argument, not 0\n"},
      {{"labels-export"}, "", 2, "", "zut-wallet-cli: labels-export takes 1 or 2 arguments, not 0\n"},
      {{"labels-import", "w.zutw"}, "", 2, "", "zut-wallet-cli: labels-import takes 2 arguments, not 1\n"},
      {{"labels-import", "w.zutw", "in.jsonl", "--force"}, "", 2, "", "zut-wallet-cli: unknown option --force\n"},
      // Refused: exit 1 with the reason alone.
      {{"decode-address", "xyz"}, "", 1, "", "error: Unknown address format: xyz\n", true},
      {{"wallet-info", "/nonexistent/w.zutw"}, "", 1, "", "error: No password: set ZUT_WALLET_PASSWORD", false},
      {{"wallet-restore", "/nonexistent/w.zutw", "abandon abandon"},
       "",
       1,
       "",
       "error: Invalid mnemonic: 2 words; a phrase has 12, 15, 18, 21 or 24 words\n",
       true},
  };
  for (const auto& c : cases) {
    // Each argument is put in brackets so that a failure report shows an empty argument or one
    // with spaces as what it is.
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    const SplitRun r = cli_split(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // In the looser form the stream without the message must still be empty: standard error on
    // success, standard output on failure. A caller that parses standard output therefore never
    // gets an error text there.
    if (c.exact) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(has(r.out, c.out)) << r.out;
      EXPECT_TRUE(has(r.err, c.err)) << r.err;
      // Help and JSON on standard output, everything else on standard error.
      EXPECT_EQ(c.code == 0 ? r.err : r.out, "");
    }
  }
}

// Labels go out as BIP329 lines (to standard output or a file written whole) and come back in;
// a differing label is kept unless --replace; bad lines are reported by number and the rest is
// taken.
TEST(Cli, LabelsExportAndImport) {
  TempDir dir;
  const std::string file = dir.path + "/w.zutw";
  const std::string in = dir.path + "/in.jsonl";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-create", file});
  const std::string address = ok({"wallet-info", file})["addresses"][0]["address"];
  const std::string txid(64, 'a');
  const std::string addr_line = R"({"type":"addr","ref":")" + address + R"(","label":"rent <b>x</b>"})";
  // The raw string uses the delimiter j because the label ends in )" after SUM(A1, and those two
  // characters would close a string written with plain R"( ... )".
  const std::string tx_line = R"({"type":"tx","ref":")" + txid + R"j(","label":"=SUM(A1)"})j";
  std::ofstream(in) << addr_line << "\n"
                    << tx_line << "\n"
                    << "{oops\n"
                    << R"({"type":"xpub","ref":"xpub1","label":"k"})"
                    << "\n"
                    << R"({"type":"addr","ref":"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2","label":"x"})"
                    << "\n";
  auto first = ok({"labels-import", file, in});
  EXPECT_EQ(first["imported"], 2);
  EXPECT_EQ(first["skipped"], 1);
  EXPECT_EQ(first["errors"], nlohmann::json::parse(R"([{"line":3,"error":"not a JSON object"},
      {"line":5,"error":"ref is not an address of mainnet"}])"));

  const SplitRun out = cli_split({"labels-export", file}, "cli password\n");
  EXPECT_EQ(out.code, 0) << out.err;
  // The export has to match the imported lines character for character, address before
  // transaction. The markup and the formula in the labels come out as they went in; the guard
  // against formulas applies to the CSV history, not here.
  EXPECT_EQ(out.out, addr_line + "\n" + tx_line + "\n");

  // The same transaction with another label. Without --replace the wallet's label stays and the
  // line counts as kept; with it the line counts as replaced. Had the first import changed the
  // label already, the second would have nothing to replace.
  const std::string other_line = R"({"type":"tx","ref":")" + txid + R"(","label":"other"})";
  std::ofstream(in) << other_line << "\n";
  EXPECT_EQ(ok({"labels-import", file, in})["kept"], 1);
  EXPECT_EQ(ok({"labels-import", file, in, "--replace"})["replaced"], 1);
  const std::string exported = dir.path + "/out.jsonl";
  EXPECT_EQ(ok({"labels-export", file, exported})["exported"], 2);
  std::ifstream back(exported);
  std::string line;
  // Reads two lines into the same variable, so that `line` ends up with the second, the
  // transaction's. The first is the address label, which the replacement did not touch.
  std::getline(back, line);
  std::getline(back, line);
  EXPECT_EQ(line, other_line);

  // Compared after the two refused exports. An export aimed at the wallet file would destroy the
  // keys, and even a rewrite of the same content would show as a newer time.
  const auto before = std::filesystem::last_write_time(file);
  // The second target is a folder. Its message is matched in part, since the rest may carry the
  // reason given by the system.
  for (const auto& [target, error] : std::vector<std::pair<std::string, std::string>>{
           {file, "error: Labels cannot be written over the wallet file itself\n"},
           {dir.path, "Cannot write labels"}}) {
    const SplitRun run = cli_split({"labels-export", file, target}, "cli password\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(has(run.err, error)) << run.err;
  }
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_EQ(ok({"wallet-info", file})["network"], "mainnet");  // still opens

  // An import undone: the labels the file lists go where they are still the file's.
  ok({"labels-import", file, exported});
  // The wallet now labels the transaction "other" and the address "rent <b>x</b>". The file's
  // first line agrees with the wallet and is removed, the second says "edited" and is kept, the
  // third is not JSON and counts as an error. The export afterwards holds the address label alone.
  std::ofstream(in) << other_line << "\n"
                    << R"({"type":"addr","ref":")" << address << R"(","label":"edited"})"
                    << "\n{broken\n";
  const auto removed = ok({"labels-remove", file, in});
  EXPECT_EQ(removed["removed"], 1);
  EXPECT_EQ(removed["kept"], 1);
  EXPECT_EQ(removed["error_count"], 1);
  const SplitRun left = cli_split({"labels-export", file}, "cli password\n");
  EXPECT_EQ(left.out, addr_line + "\n");
  // /dev/zero has no end, so reading it whole would never finish. The refusal has to come from the
  // kind of file, before its content is read.
  EXPECT_EQ(cli({"labels-remove", file, "/dev/zero"}).out,
            "error: Cannot read labels: /dev/zero: it is a device, not a regular file\n");
}

// A backup is read back before it counts and never replaces the wallet file or another file; the
// phrase goes only to a terminal unless asked for plainly; a new password follows the rules of
// creation, and a backup keeps the password it was made with.
TEST(Cli, BackupPhraseAndPassword) {
  TempDir dir;
  const std::string file = dir.path + "/w.zutw";
  const std::string backup = dir.path + "/w-backup.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  auto created = ok({"wallet-create", file});
  // The p2pq address gives the book a post-quantum key, so that the count reported by the backup
  // is checked against something other than zero.
  ok({"wallet-new-address", file, "p2pq"});
  auto b = ok({"wallet-backup", file, backup});
  EXPECT_EQ(b["backup"], backup);
  const auto book = ok({"wallet-info", file})["addresses"];
  EXPECT_EQ(b["pq_keys"],
            std::count_if(book.begin(), book.end(), [](const auto& a) { return a["addr_type"] == "p2pq"; }));
  // The backup opens with the password in use when it was made and lists the same book in the same
  // order.
  EXPECT_EQ(ok({"wallet-info", backup})["addresses"], book);

  // A second name for the wallet file. A plain comparison of paths would not notice that it leads
  // to the same place.
  std::filesystem::create_symlink(file, dir.path + "/link.zutw");
  struct Refusal {
    std::string dest;
    std::string error;
  };
  const std::string itself = "error: A backup cannot be written over the wallet file itself\n";
  // The first three destinations are the wallet file under three spellings: its own path, one with
  // "/./" in it, and the symbolic link. All must get the message about the file itself, not the
  // general one about an existing file. The last one uses the wallet file as if it were a folder.
  const std::vector<Refusal> refusals = {
      {file, itself},
      {dir.path + "/./w.zutw", itself},
      {dir.path + "/link.zutw", itself},
      {backup, "error: File already exists: " + backup + "\n"},
      {file + "/x.zutw", "Not a directory"},
  };
  const auto before = std::filesystem::last_write_time(file);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.dest);
    const SplitRun run = cli_split({"wallet-backup", file, r.dest}, "cli password\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(has(run.err, r.error)) << run.err;
    // A refused backup prints nothing on standard output, so a script cannot take the run for a
    // success by reading it.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 3u);  // the wallet, its backup, the link: no temporary file left

  // popen's standard output is a pipe, never a terminal.
  const SplitRun piped = cli_split({"wallet-phrase", file}, "cli password\n");
  // Exit 2 and not 1, as with other usage errors: the flag --yes-print-secret, tried below, is
  // what makes the same command acceptable. Both streams are searched for the phrase, since an
  // error message must not leak it either.
  EXPECT_EQ(piped.code, 2);
  EXPECT_TRUE(has(piped.err, "standard output is not a terminal")) << piped.err;
  EXPECT_FALSE(has(piped.out + piped.err, created["mnemonic"].get<std::string>()));
  EXPECT_EQ(ok({"wallet-phrase", file, "--yes-print-secret"})["mnemonic"], created["mnemonic"]);

  // From here on the passwords come from standard input. With the variable still set, the runs
  // could take the current password from it and the lines below would mean something else.
  unsetenv("ZUT_WALLET_PASSWORD");
  // The lines typed, in order the current password and the new one, with the result expected from
  // them.
  struct Change {
    std::string input;
    int code;
    std::string out;
  };
  // The order matters, since all four run on the same file. The first three must leave the
  // password as it was, or the fourth, which gives the old one, would fail. "short pw" has 8
  // characters and the minimum is 10; the second entry ends before a new password is given.
  const std::vector<Change> changes = {
      {"cli password\nshort pw\n", 1, "error: Password must be at least 10 characters\n"},
      {"cli password\n", 1, "error: No new password"},
      {"wrong password\nnew password 1\n", 1, "error: Wrong password\n"},
      {"cli password\nnew password 1\n", 0, "{\"changed\":true}\n"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.input);
    const CliRun r = cli_stdin(c.input, {"wallet-passwd", file});
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(has(r.out, c.out)) << r.out;
  }
  // The old password no longer opens the wallet but still opens the backup, since the backup is a
  // separate file that the change does not reach.
  EXPECT_EQ(cli_stdin("cli password\n", {"wallet-info", file}).out, "error: Wrong password\n");
  EXPECT_EQ(cli_stdin("new password 1\n", {"wallet-info", file}).code, 0);
  EXPECT_EQ(cli_stdin("cli password\n", {"wallet-info", backup}).code, 0);
  // The shell sets both variables for this one run, so neither password is read from standard
  // input. The current one has to be the password set by the table above.
  const CliRun by_env = run_cli("ZUT_WALLET_PASSWORD='new password 1' ZUT_WALLET_NEW_PASSWORD='third password'",
                                {"wallet-passwd", file});
  EXPECT_EQ(by_env.code, 0) << by_env.out;
  EXPECT_EQ(cli_stdin("third password\n", {"wallet-info", file}).code, 0);
}

// Every command of the dispatch table, as the usage line lists it, has its help: the usage line,
// one line of what it does, an example of it; the same by `help COMMAND` and `COMMAND --help`,
// and a place in the full list.
TEST(Cli, EveryCommandHasHelp) {
  // The list of names is taken from the program's own usage line, so a command added to the table
  // is covered here without a change to the test.
  const std::string usage = cli_split({}).err;
  const std::string head = "(commands: ";
  ASSERT_TRUE(has(usage, head)) << usage;
  // Cuts out the text between "(commands: " and the first closing bracket. The arithmetic needs
  // that bracket to come after the list, so no earlier part of the usage text may contain one.
  // Reading with >> then splits the names at white space.
  std::istringstream names(
      usage.substr(usage.find(head) + head.size(), usage.find(')') - usage.find(head) - head.size()));
  const std::string all = cli_split({"help"}).out;
  std::set<std::string> seen;
  for (std::string name; names >> name;) {
    SCOPED_TRACE(name);
    // insert reports false for a name already in the set, so a command listed twice fails here.
    EXPECT_TRUE(seen.insert(name).second);
    const SplitRun r = cli_split({"help", name});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // The help has exactly three lines: usage, purpose, example. They are read in that order, and
    // the attempt at a fourth line has to fail.
    std::istringstream lines(r.out);
    std::string use, what, example, more;
    std::getline(lines, use);
    std::getline(lines, what);
    std::getline(lines, example);
    // The name has to be followed by the end of the line or a space. A bare prefix test would
    // accept the usage of a longer command name that starts with the same letters.
    EXPECT_TRUE(use == "usage: zut-wallet-cli " + name || use.starts_with("usage: zut-wallet-cli " + name + " "))
        << use;
    EXPECT_GT(what.size(), 10u);
    EXPECT_TRUE(example.starts_with("example: zut-wallet-cli " + name)) << example;
    EXPECT_FALSE(std::getline(lines, more));
    EXPECT_EQ(cli_split({name, "--help"}).out, r.out);
    // The full list repeats the usage without its program name, indented by two spaces, and the
    // purpose under it, indented by six. Both texts are taken from the command's own help, so the
    // two places cannot drift apart.
    EXPECT_TRUE(has(all, "\n  " + use.substr(std::string("usage: zut-wallet-cli ").size()) + "\n      " + what + "\n"));
  }
  // If no name were found, the loop would not run once and the test would pass without checking
  // anything.
  EXPECT_FALSE(seen.empty());
}

TEST(Cli, BuildTx) {
  TempDir dir;
  std::string file = dir.path + "/w.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-restore", file, PHRASE});
  std::string seg = ok({"wallet-new-address", file, "p2wpkh"})["address"];
  std::string utxos = dir.path + "/utxos.json";
  // One coin of 200,000,000 units, 2 coins, at a segwit address of this wallet. Paying 1 leaves a
  // remainder, which is what makes the build need a change address.
  std::ofstream(utxos) << nlohmann::json::array({{{"txid", std::string(64, 'a')},
                                                  {"vout", 1},
                                                  {"value", 200000000},
                                                  {"address", seg},
                                                  {"height", 10},
                                                  {"is_coinbase", false}}});

  auto tx = ok({"build-tx", file, "--utxos", utxos, "--to", "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j", "--amount", "1"});
  EXPECT_EQ(tx["fee"], 14800);
  EXPECT_EQ(tx["txid"].get<std::string>().size(), 64u);
  std::string hex = tx["hex"];
  // Each byte is two hex digits, so the first 8 are the 4-byte version. The marker 00 and the flag
  // 01 follow in a transaction with witness data; without it the input count would stand there.
  EXPECT_EQ(hex.substr(8, 4), "0001");  // witness form
  // A transaction stores the spent txid with its bytes reversed. One made of equal bytes reads the
  // same both ways, so it can be looked for as it is.
  EXPECT_NE(hex.find(std::string(64, 'a')), std::string::npos);
  auto info = ok({"wallet-info", file});
  // The change address named in the result must be in the file and marked as change. Without its
  // key in the file the remainder of the payment could not be spent.
  bool change_saved = false;
  for (const auto& a : info["addresses"])
    change_saved |= a["address"] == tx["change_address"] && a["is_change"] == true;
  EXPECT_TRUE(change_saved);

  // Options added to a build that is otherwise valid. An empty `error` means that just the exit
  // code is checked, as for the payment of 5 from a wallet with 2.
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{
           {{"--amount", "0.001"}, "error: Amount too small: network minimum is 0.01 ZUT (dust limit)\n"},
           {{"--amount", "abc"}, "error: Invalid amount: abc (a decimal number of coins, at most 8 decimals)\n"},
           {{"--amount", "5"}, ""},
           {{"--amount", "1", "--fee-rate", "x"}, "error: Invalid fee rate: x\n"}}) {
    std::vector<std::string> args = {"build-tx", file, "--utxos", utxos, "--to", seg};
    args.insert(args.end(), b.args.begin(), b.args.end());
    CliRun r = cli(args);
    EXPECT_EQ(r.code, 1) << r.out;
    if (!b.error.empty()) {
      EXPECT_EQ(r.out, b.error);
    }
  }
  // Valid JSON of the wrong shape: txid is a number and the other fields are absent. This is bad
  // content and exits 1, while leaving out --utxos, in the last call, is bad usage and exits 2.
  std::ofstream(utxos) << "[{\"txid\": 5}]";
  EXPECT_EQ(cli({"build-tx", file, "--utxos", utxos, "--to", seg, "--amount", "1"}).code, 1);
  EXPECT_EQ(cli({"build-tx", file, "--to", seg, "--amount", "1"}).code, 2);
  unsetenv("ZUT_WALLET_PASSWORD");
}

TEST(Cli, ServerCall) {
  zut::test::FakeElectrumServer server;
  // `on` sets the reply for a method name. One method answers with a result and one with an error
  // object, so both paths through the client are exercised.
  server.on("blockchain.scripthash.get_balance", zut::test::FakeReply::ok({{"confirmed", 5}, {"unconfirmed", -1}}));
  server.on("bad", zut::test::FakeReply::fail({{"code", 1}, {"message", "M"}}));
  std::string at = "127.0.0.1:" + std::to_string(server.port());

  CliRun r = cli({"server-call", at, "blockchain.scripthash.get_balance", "[\"ab\u00e9\"]"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"result\":{\"confirmed\":5,\"unconfirmed\":-1}}\n");
  auto lines = server.lines();
  // Each run opens its own connection and sends two requests before the one asked for: the
  // protocol version and the server's features. The ids count from 1, so the call itself is number
  // 3. The texts are compared whole, spaces included.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id": 1, "method": "server.version", "params": ["ZUT-Wallet/3.3", "1.4"]})");
  EXPECT_EQ(lines[1], R"({"id": 2, "method": "server.features", "params": []})");
  EXPECT_EQ(lines[2], R"({"id": 3, "method": "blockchain.scripthash.get_balance", "params": ["ab\u00e9"]})");

  EXPECT_EQ(ok({"server-call", at, "server.ping"}), nlohmann::json({{"result", nullptr}}));
  r = cli({"server-call", at, "bad"});
  EXPECT_EQ(r.code, 1);
  // The server's error object is printed in this form with single quotes, not as JSON. The text is
  // part of the output contract and has to stay as it is.
  EXPECT_EQ(r.out, "error: {'code': 1, 'message': 'M'}\n");
  EXPECT_EQ(cli({"server-call", at, "server.ping", "{\"not\": \"an array\"}"}).code, 1);
  // An address without a port is found wrong when it is parsed and exits 1, whereas the missing
  // method in the next call is a usage error.
  EXPECT_EQ(cli({"server-call", "127.0.0.1", "server.ping"}).code, 1);
  EXPECT_EQ(cli({"server-call", at}).code, 2);
  // The wait for a reply is the user's to set; anything but whole seconds from 1 to 3600 is
  // refused before the server is asked.
  server.on("never", zut::test::FakeReply::none());
  setenv("ZUT_REQUEST_TIMEOUT", "1", 1);
  r = cli({"server-call", at, "never"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Timeout for never\n");
  // 0 and 3601 lie just outside the range at either end, and the last value does not fit in 64
  // bits, so a parser that overflows would be caught. A variable that is set but empty is refused
  // like the others and is not treated as unset.
  for (const char* bad : {"0", "3601", "-5", "1.5", "", " 9", "ten", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    setenv("ZUT_REQUEST_TIMEOUT", bad, 1);
    // The number of lines received has to stay the same, so not even the opening version request
    // may be sent with a bad setting.
    const size_t asked = server.lines().size();
    r = cli({"server-call", at, "server.ping"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "error: ZUT_REQUEST_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"" +
                         std::string(bad) + "\"\n");
    EXPECT_EQ(server.lines().size(), asked);
  }
  unsetenv("ZUT_REQUEST_TIMEOUT");
  // Nobody listens there any more.
  uint16_t gone;
  {
    // The server exists just long enough to be given a port. When the block ends it is destroyed,
    // and a connection to that port is then refused at once instead of timing out.
    zut::test::FakeElectrumServer closed;
    gone = closed.port();
  }
  r = cli({"server-call", "127.0.0.1:" + std::to_string(gone), "server.ping"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Could not connect to 127.0.0.1:" + std::to_string(gone) + "\n");
}

namespace {

// A scenario where the wallet's first address holds one old legacy coin and every change
// address of the book has been used, so that a payment has to make a new change address.
// The coin's own transaction: a payment fetches it and checks the value against the list.
zut::test::FundingTx funding_of(const nlohmann::json& info) {
  // The coin is worth 300,000,000 units at output 1; funded_scenario has to name the same value
  // and position, because the payment compares them. The first address stays the first as the book
  // grows, so later calls with a newer `info` give the same transaction.
  return zut::test::funding_tx(info["addresses"][0]["address"].get<std::string>(), 300000000, 1);
}

// Builds the fake server's whole state from the book as it is now. Call it again with fresh wallet
// info after each payment: the change address that payment made is then marked as used, and the
// next payment has to make another. `broadcast` sets the answer to a sent transaction; by default
// nothing is prescribed.
zut::Json funded_scenario(const nlohmann::json& info, zut::Json broadcast = zut::Json::object()) {
  const std::string first = info["addresses"][0]["address"];
  const auto funding = funding_of(info);
  zut::Json addresses = {
      {first,
       {{"balance", {{"confirmed", 300000000}, {"unconfirmed", 0}}},
        {"unspent",
         zut::Json::array({{{"tx_hash", funding.txid}, {"tx_pos", 1}, {"value", 300000000}, {"height", 59000}}})},
        {"history", zut::Json::array({{{"tx_hash", funding.txid}, {"height", 59000}}})}}}};
  // Every change address gets a history entry and no coin: used, but holding nothing. They share
  // one txid, for which no transaction is supplied below, so it stays unreadable to the client.
  for (const auto& a : info["addresses"])
    if (a["is_change"] == true)
      addresses[a["address"].get<std::string>()] = {
          {"history", zut::Json::array({{{"tx_hash", std::string(64, 'b')}, {"height", 59500}}})}};
  // The tip's header is 160 hex digits, the 80 bytes of a block header.
  return {{"tip", {{"height", 60000}, {"hex", std::string(160, '0')}}},
          {"addresses", addresses},
          {"transactions", {{funding.txid, {{"raw", funding.hex}}}}},
          {"broadcast", broadcast}};
}

// The log gets a line for each transaction sent, so the last one belongs to the latest payment.
// The result is empty if the file is missing or has no lines, which the caller has to check.
std::string last_line(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

}  // namespace

// Runs the networked commands on one wallet against a fake server. The steps share the file, the
// server and the log, so the book sizes and the last log line depend on the order.
TEST(Cli, SyncAndSend) {
  TempDir dir;
  const std::string file = dir.path + "/w.zutw", log = dir.path + "/broadcast.log";
  const std::string to = "zut1qw508d6qejxtdg4y5r3zarvary0c5xw7kkq0wsj";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-restore", file, PHRASE});
  auto info = ok({"wallet-info", file});
  const std::string first = info["addresses"][0]["address"];
  zut::test::FakeElectrumServer server;
  zut::test::serve_scenario(server, funded_scenario(info), log);
  const std::string at = "127.0.0.1:" + std::to_string(server.port());

  auto synced = ok({"sync", file, at});
  EXPECT_EQ(synced, nlohmann::json::parse(R"({"height": 60000, "status": "Synced", "confirmed": 300000000,
      "unconfirmed": 0, "utxos": [{"txid": ")" +
                                          funding_of(info).txid + R"(", "vout": 1, "value": 300000000,
      "address": ")" + first + R"(", "height": 59000, "is_coinbase": false}], "found": []})"));
  auto methods = server.methods();
  // One subscription for each of the 13 addresses in the book. An extra or missing one would mean
  // that an address is asked twice or not at all.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.scripthash.subscribe"), 13);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "blockchain.transaction.get"), 0);  // a deep coin

  // The history as CSV, not JSON: the change addresses' unreadable transaction has no amount,
  // and no block time is known here.
  CliRun csv = cli({"history", file, at, "--csv"});
  EXPECT_EQ(csv.code, 0);
  // The confirmations count the block itself: 60000 - 59500 + 1 = 501 and 60000 - 59000 + 1 =
  // 1001. The newer transaction comes first, and the three change addresses that share it give one
  // row, not three.
  EXPECT_EQ(csv.out, "date,txid,amount,fee,confirmations,label\r\n," + std::string(64, 'b') + ",,,501,\r\n," +
                         funding_of(info).txid + ",3.00000000,,1001,\r\n");
  // With the funding labelled: the label's cell, guarded against formulas.
  {
    std::ofstream(dir.path + "/labels.jsonl")
        << R"({"type": "tx", "ref": ")" << funding_of(info).txid << R"(", "label": "+from Alice"})" << '\n';
  }
  ok({"labels-import", file, dir.path + "/labels.jsonl"});
  csv = cli({"history", file, at, "--csv"});
  // The label starts with +, which a spreadsheet would take as the start of a formula. The
  // apostrophe put before it makes the cell plain text.
  EXPECT_TRUE(csv.out.ends_with("," + funding_of(info).txid + ",3.00000000,,1001,'+from Alice\r\n")) << csv.out;

  // A payment: the server's txid is the local one here; the new change address is saved. The
  // fee is what the broadcast transaction pays: one legacy input, two outputs.
  auto sent = ok({"send", file, at, "--to", to, "--amount", "1"});
  const std::string hex = last_line(log);
  ASSERT_FALSE(hex.empty());
  EXPECT_EQ(sent, nlohmann::json({{"txid", txid_of(hex)}, {"fee", 23000}}));
  info = ok({"wallet-info", file});
  // Change indexes 0 to 2 are marked as used, so the payment has to take index 3 and the book
  // grows from 13 to 14.
  ASSERT_EQ(info["addresses"].size(), 14u);
  EXPECT_EQ(info["addresses"][13]["path"], "m/44'/60'/0'/1/3");

  // A payment link pays its address its amount, through the same payment.
  const std::string link = ok({"uri-make", to, "--amount", "0.5", "--label", "Café <b>&"})["uri"];
  // In the link the label is percent-encoded byte by byte: é becomes %C3%A9, its two UTF-8 bytes.
  // Parsing has to give back the original text, the amount in units (0.5 is 50,000,000), and null
  // for the message that was not given.
  EXPECT_EQ(link, "zut:" + to + "?amount=0.5&label=Caf%C3%A9%20%3Cb%3E%26");
  EXPECT_EQ(ok({"uri-parse", link}),
            nlohmann::json({{"address", to}, {"amount", 50000000}, {"label", "Café <b>&"}, {"message", nullptr}}));
  sent = ok({"send", file, at, "--uri", link});
  EXPECT_EQ(sent["txid"], txid_of(last_line(log)));
  // 0.5 ZUT (little-endian) to the link's witness program.
  EXPECT_TRUE(last_line(log).find("80f0fa0200000000160014751e76e8199196d454941c45d1b3a323f1433bd6") !=
              std::string::npos);
  // Bech32 also allows an address written wholly in capitals, and the scheme is accepted in
  // capitals too. This link names no amount, so --amount has to supply it.
  sent = ok({"send", file, at, "--uri", "ZUT:" + std::string("ZUT1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KKQ0WSJ"), "--amount",
             "0.5"});
  EXPECT_EQ(sent["txid"], txid_of(last_line(log)));
  // The payments added change addresses; the scenarios below need the current book, or those
  // addresses would look unused.
  info = ok({"wallet-info", file});

  // The server's answer is taken only when it is 64 hex digits once trimmed.
  const std::string upper(64, 'C');
  struct Case {
    zut::Json result;
    std::string expected;  // empty: the local txid
  };
  // The first answer is accepted after trimming and printed in the server's own capitals. The
  // others are one digit short, one digit long, not a string, and empty; each time the payment
  // still succeeds and reports the txid computed from the transaction that was sent.
  for (const auto& c : std::vector<Case>{{" " + upper + "\n", upper},
                                         {std::string(63, 'c'), ""},
                                         {upper + "0", ""},
                                         {zut::Json::object(), ""},
                                         {"", ""}}) {
    SCOPED_TRACE(c.result.dump());
    zut::test::serve_scenario(server, funded_scenario(info, {{"result", c.result}}), log);
    auto r = ok({"send", file, at, "--to", to, "--amount", "1"});
    EXPECT_EQ(r["txid"], c.expected.empty() ? txid_of(last_line(log)) : c.expected);
    info = ok({"wallet-info", file});
  }

  // A rejected payment: the change address it made was saved before the broadcast.
  const size_t book = info["addresses"].size();
  zut::test::serve_scenario(server, funded_scenario(info, {{"error", {{"code", 1}, {"message", "rejected"}}}}), log);
  CliRun r = cli({"send", file, at, "--to", to, "--amount", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: {'code': 1, 'message': 'rejected'}\n");
  // The broadcast failed, yet the book has one more address. The server may have seen the
  // transaction despite its answer, so the key for its change has to be in the file already.
  EXPECT_EQ(ok({"wallet-info", file})["addresses"].size(), book + 1);

  r = cli({"send", file, at, "--to", to, "--amount", "50"});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 can match just at the start, so this tests for a prefix and leaves the
  // amounts in the rest of the message open.
  EXPECT_EQ(r.out.rfind("error: Insufficient", 0), 0u) << r.out;
  EXPECT_EQ(cli({"send", file, at, "--to", to}).code, 2);
  EXPECT_EQ(cli({"sync", file}).code, 2);

  uint16_t gone;
  {
    zut::test::FakeElectrumServer closed;
    gone = closed.port();
  }
  r = cli({"sync", file, "127.0.0.1:" + std::to_string(gone)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Could not connect to 127.0.0.1:" + std::to_string(gone) + "\n");

  // A server of another chain is refused before anything is asked or sent.
  zut::Json foreign = funded_scenario(info);
  // Replaces the genesis hash that the fake server reports. The expected message shows its first
  // 16 digits, here all f.
  foreign["genesis"] = std::string(64, 'f');
  zut::test::serve_scenario(server, foreign, log);
  const std::string refused = "error: server is on another chain (genesis ffffffffffffffff…)\n";
  const auto before = server.methods().size();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"sync", file, at}, {"send", file, at, "--to", to, "--amount", "1"}, {"server-call", at, "server.ping"}}) {
    r = cli(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, refused) << args[0];
  }
  auto asked = server.methods();
  // The server goes on recording across runs, so the requests made before this part are cut off.
  // What remains may only be the two opening requests, from which the client learns the chain.
  asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
  for (const auto& m : asked) EXPECT_TRUE(m == "server.version" || m == "server.features") << m;
  EXPECT_EQ(ok({"wallet-info", file})["addresses"].size(), book + 1);
  unsetenv("ZUT_WALLET_PASSWORD");
}

// Below the network's post-quantum height, move-to-pq refuses before it reads the wallet's
// addresses or makes a key; from that height on it moves.
TEST(Cli, MoveToPqWaitsForThePostQuantumHeight) {
  TempDir dir;
  const std::string file = dir.path + "/w.zutw", log = dir.path + "/broadcast.log";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-restore", file, PHRASE});
  const auto info = ok({"wallet-info", file});
  const std::string first = info["addresses"][0]["address"];
  zut::test::FakeElectrumServer server;
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  // A tip height and the refusal expected at it. The remaining blocks are 50,000 less the tip:
  // 49,999 at height 1, and 1 at 49,999. At exactly 50,000 the move is allowed, so the limit
  // itself counts as unlocked.
  struct Case {
    int64_t tip;
    std::string error;  // empty: the move goes out
  };
  for (const auto& c :
       std::vector<Case>{{1, "error: Post-quantum addresses unlock at block 50,000 (49,999 blocks remaining)\n"},
                         {49'999, "error: Post-quantum addresses unlock at block 50,000 (1 blocks remaining)\n"},
                         {50'000, ""}}) {
    SCOPED_TRACE(c.tip);
    zut::Json scenario = funded_scenario(info);
    scenario["tip"]["height"] = c.tip;
    // The shared scenario puts the coin at height 59,000, above every tip used here. It is moved
    // to 40,000 so that in the last case it is a confirmed coin that can be spent.
    scenario["addresses"][first]["unspent"][0]["height"] = 40'000;
    scenario["addresses"][first]["history"][0]["height"] = 40'000;
    zut::test::serve_scenario(server, scenario, log);
    const auto before = server.methods().size();
    const CliRun r = cli({"move-to-pq", file, at});
    auto asked = server.methods();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    if (!c.error.empty()) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, c.error);
      // Other requests, such as those for the tip, are permitted. Any question about an address
      // would tell the server which ones the wallet owns, for a move that cannot take place.
      for (const auto& m : asked)
        EXPECT_FALSE(m.starts_with("blockchain.scripthash.") || m.ends_with("broadcast")) << m;
      EXPECT_EQ(ok({"wallet-info", file})["addresses"], info["addresses"]);
    } else {
      ASSERT_EQ(r.code, 0) << r.out;
      const auto moved = nlohmann::json::parse(r.out);
      // The wallet holds one coin, so the move has one input and goes out in a single transaction.
      EXPECT_EQ(moved["inputs"], 1);
      EXPECT_EQ(std::count(asked.begin(), asked.end(), "blockchain.transaction.broadcast"), 1);
    }
  }
  unsetenv("ZUT_WALLET_PASSWORD");
}

// One writer per wallet file: while another program holds it, every writing command is refused
// and changes nothing; reading it still works.
TEST(Cli, WalletFileInUseIsRefused) {
  TempDir dir;
  const std::string file = dir.path + "/w.zutw", link = dir.path + "/link.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  auto created = ok({"wallet-create", file});
  const std::string to = created["addresses"][0];
  // The second name for the wallet makes sure that the lock belongs to the file and not to the
  // path it was opened by. It is used for some of the commands below while the lock was taken
  // through the real name.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  std::ofstream(dir.path + "/utxos.json") << "[]";
  auto bytes = [&] {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string before = bytes();
  {
    // The test itself plays the other program. The lock is held until the enclosing block ends, so
    // everything that expects a refusal has to stay inside it.
    auto held = zut::WalletLock::acquire(file);
    // The payments could not succeed anyway, with no coins or no server, but they would give
    // another message. Getting the one about the lock shows that it is tried first.
    const std::vector<std::vector<std::string>> writers = {
        {"wallet-new-address", file, "p2wpkh"},
        {"wallet-new-address", link, "p2pkh", "--change"},
        {"build-tx", file, "--utxos", dir.path + "/utxos.json", "--to", to, "--amount", "1"},
        {"send", link, "127.0.0.1:1", "--to", to, "--amount", "1"},
    };
    for (const auto& args : writers) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      CliRun r = cli(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "error: Wallet file is in use by another program\n");
      // Told before a password is asked for: none is given here.
      EXPECT_EQ(cli_stdin("", args).out, "error: Wallet file is in use by another program\n");
    }
    // None of the refused commands wrote to the file. Reading needs no lock, so wallet-info works
    // even now, also through the link.
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(ok({"wallet-info", link})["addresses"].size(), 13u);
  }
  EXPECT_EQ(bytes(), before);
  ok({"wallet-new-address", link, "p2wpkh"});
  EXPECT_EQ(ok({"wallet-info", file})["addresses"].size(), 20u);
  // The lock file stands beside the real wallet, not beside the link, and is gone once the last
  // user is done.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/.w.zutw.lock"));
  unsetenv("ZUT_WALLET_PASSWORD");
}

// An address is printed only once the file holds its key: when the write is refused (a backup
// tool's second hard link; a folder the user cannot write), the error comes alone and the file
// keeps what it had.
TEST(Cli, NewAddressIsPrintedOnlyOnceSaved) {
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  // A way to make saving fail: `spoil` changes the folder or the file after the wallet has been
  // created, and `reason` is how the error line has to start.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> spoil;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"second hard link",
       [](const std::string&, const std::string& file) { ASSERT_EQ(link(file.c_str(), (file + ".bak").c_str()), 0); },
       "error: Wallet file has more than one hard link; not saved: "},
  };
  // The superuser writes into any folder.
  if (geteuid() != 0)
    cases.push_back({"read-only folder",
                     [](const std::string& dir, const std::string&) {
                       // Reading and entering the folder stay possible, so the wallet can still be
                       // opened. Without write permission no file can be created in it, and that
                       // is where the save fails.
                       std::filesystem::permissions(dir, std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
                     },
                     "error: "});
  for (const auto& c : cases) {
    for (const char* kind : {"p2pq", "p2pkh"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      // A new folder for each kind of address, since `spoil` leaves it changed. Both a
      // post-quantum and a legacy address are tried because the key is made differently but has to
      // be saved by the same rule.
      TempDir dir;
      const std::string file = dir.path + "/w.zutw";
      ok({"wallet-create", file});
      c.spoil(dir.path, file);
      CliRun r = cli({"wallet-new-address", file, kind});
      // Gives the permissions back before anything is checked: without them the folder could not
      // be emptied at the end. For the hard link case this changes nothing that matters.
      std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out.rfind(c.reason, 0), 0u) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // the error line, nothing else
      EXPECT_EQ(r.out.find("\"address\""), std::string::npos) << r.out;
      // Still the 13 addresses of a new wallet: the key that could not be saved has not found its
      // way into the file.
      EXPECT_EQ(ok({"wallet-info", file})["addresses"].size(), 13u);
    }
  }
  unsetenv("ZUT_WALLET_PASSWORD");
}

// Two runs at once on one file: each either adds its address, which the file then keeps, or is
// refused as a whole.
TEST(Cli, TwoRunsAtOnceLoseNothing) {
  TempDir dir;
  const std::string file = dir.path + "/race.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-create", file});
  std::vector<std::string> made;
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    // Each thread writes its own element, and both are read after the joins, so no lock is needed.
    // The threads call cli and not ok, because ok throws on a refusal and an exception that leaves
    // a thread ends the whole program.
    CliRun runs[2];
    std::thread a([&] { runs[0] = cli({"wallet-new-address", file, "p2pkh"}); });
    std::thread b([&] { runs[1] = cli({"wallet-new-address", file, "p2pkh", "--change"}); });
    a.join();
    b.join();
    for (const auto& r : runs) {
      // Both runs may succeed if one finishes before the other starts, so the test does not say
      // how many do. It accepts success or the message about the file in use, and nothing else.
      if (r.code == 0) {
        made.push_back(nlohmann::json::parse(r.out)["address"]);
      } else {
        EXPECT_EQ(r.out, "error: Wallet file is in use by another program\n");
        ++refused;
      }
    }
  }
  auto info = ok({"wallet-info", file});
  std::set<std::string> kept;
  for (const auto& a : info["addresses"]) kept.insert(a["address"].get<std::string>());
  for (const auto& a : made) EXPECT_TRUE(kept.count(a)) << a << " was lost";
  // The names are kept in a set, so two runs that were given the same address would make it
  // smaller than 13 plus the number of successes.
  EXPECT_EQ(kept.size(), 13 + made.size());
  // Three rounds of two runs, each counted once, as made or as refused.
  EXPECT_EQ(made.size() + refused, 6u);
  unsetenv("ZUT_WALLET_PASSWORD");
}

// A repeated coin in the UTXO file, a destination that could never be spent (or could be spent
// by anyone), and amount text that is not a plain decimal are refused before anything is signed.
TEST(Cli, BuildTxRefusesRepeatsUnspendableDestinationsAndLooseAmounts) {
  TempDir dir;
  std::string file = dir.path + "/w.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-restore", file, PHRASE});
  std::string seg = ok({"wallet-new-address", file, "p2wpkh"})["address"];
  const std::string recipient = "RFVFkkk3iSdo4niFi3sMmJiJjQTxCoQg2j";
  // Leaves out is_coinbase, unlike the list in BuildTx; the valid build below shows that the field
  // is optional.
  auto coin = [&](const std::string& txid, int vout, int64_t value) {
    return nlohmann::json{{"txid", txid}, {"vout", vout}, {"value", value}, {"address", seg}, {"height", 10}};
  };
  const std::string a(64, 'a'), b(64, 'b');
  std::string utxos = dir.path + "/utxos.json";
  // Overwrites the list for every call, so no coin is carried over from the call before.
  auto build = [&](const nlohmann::json& list, const std::string& to, const std::string& amount) {
    std::ofstream(utxos, std::ios::trunc) << list;
    return cli({"build-tx", file, "--utxos", utxos, "--to", to, "--amount", amount});
  };

  struct Repeat {
    std::string name;
    nlohmann::json list;
    std::string error;
  };
  // A coin is known by its txid and output number alone: a second entry with another value, or
  // with the txid in capitals, is still the same coin, and the message gives the txid in small
  // letters. In the last entry the first coin is 21,000,000 times 100,000,000 units, the whole
  // supply, so 1 more unit is too much.
  for (const auto& r : std::vector<Repeat>{{"same entry twice",
                                            {coin(a, 1, 200000000), coin(a, 1, 200000000)},
                                            "error: UTXO listed twice: " + a + ":1\n"},
                                           {"other value",
                                            {coin(a, 1, 200000000), coin(b, 0, 5), coin(a, 1, 3)},
                                            "error: UTXO listed twice: " + a + ":1\n"},
                                           {"hex case",
                                            {coin(b, 4, 200000000), coin(std::string(64, 'B'), 4, 200000000)},
                                            "error: UTXO listed twice: " + b + ":4\n"},
                                           {"more than the supply",
                                            {coin(a, 1, 2'100'000'000'000'000), coin(b, 0, 1)},
                                            "error: UTXO values add up to more than 21,000,000 ZUT\n"}}) {
    SCOPED_TRACE(r.name);
    CliRun run = build(r.list, recipient, "1");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, r.error);
  }
  // Two outputs of one transaction are two coins, so this list is valid. It is also the control
  // for what follows: the same coins with a good address and amount have to build.
  const nlohmann::json one = {coin(a, 1, 200000000), coin(a, 2, 5)};
  EXPECT_EQ(build(one, recipient, "1").code, 0);

  for (const std::string to :
       {"zut13qqqsyqcyq5rqwzqfpg9scrgwpugpzysn99lafw", "zut1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9cc5xvnfn"}) {
    CliRun run = build(one, to, "1");
    EXPECT_EQ(run.code, 1);
    // The payment refuses an address that decode-address still reads with exit 0. The two checks
    // are separate, and tightening one must not change the other.
    EXPECT_EQ(run.out, "error: Unknown address format: " + to + "\n");
    // Reading such an address for display is unchanged.
    EXPECT_EQ(cli({"decode-address", to}).code, 0);
  }

  // Text that a general number parser might let through: spaces, signs, hexadecimal, exponents,
  // nan and inf, a digit that is not ASCII, and nine decimals where eight is the limit. The
  // message quotes the text as given, spaces included.
  for (const std::string amount :
       {" 1", "0x1p0", "1e-9", "1.000000001", "\u0661", "1 ", "+1", "-1", "nan", "inf", ""}) {
    SCOPED_TRACE("[" + amount + "]");
    CliRun run = build(one, recipient, amount);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "error: Invalid amount: " + amount + " (a decimal number of coins, at most 8 decimals)\n");
  }
  // The other side of the limit: eight decimals are accepted, and so is a number without a digit
  // before the point.
  for (const std::string amount : {"1", "1.00000001", ".5"}) EXPECT_EQ(build(one, recipient, amount).code, 0) << amount;
  unsetenv("ZUT_WALLET_PASSWORD");
}

TEST(Cli, SyncFindsUsedAddressesBeyondTheRestoredOnesAndSavesThem) {
  TempDir dir;
  const std::string file = dir.path + "/found.zutw";
  setenv("ZUT_WALLET_PASSWORD", "cli password", 1);
  ok({"wallet-restore", file, PHRASE});
  // The test derives the keys itself from the phrase, without the wallet file, so the addresses it
  // expects do not come from the command being checked.
  const zut::HDKey root = zut::HDKey::from_seed(zut::mnemonic_to_seed(PHRASE, ""));
  // A restored wallet has receiving indexes 0 to 9 and change indexes 0 to 2. Index 12 and change
  // index 6 lie beyond them, so the wallet can learn of them only by scanning ahead. The first is
  // also of another kind, with its own path under 84'.
  const std::string segwit12 = zut::pubkey_to_p2wpkh_address(root.derive("m/84'/60'/0'/0/12").pubkey);
  const std::string change6 = zut::pubkey_to_p2pkh_address(root.derive("m/44'/60'/0'/1/6").pubkey);
  // Each is paid by a real transaction: scanning ahead counts an address used only then.
  zut::Json transactions = zut::Json::object();
  // Makes the server's record for one paid address and, as a side effect, adds the paying
  // transaction to `transactions`. Both calls therefore have to run before that map is handed to
  // the server.
  auto used = [&transactions](const std::string& address, uint32_t salt) {
    const auto paid = zut::test::funding_tx(address, 5000, 0, salt);
    transactions[paid.txid] = {{"raw", paid.hex}};
    return zut::Json{{"balance", {{"confirmed", 5000}, {"unconfirmed", 0}}},
                     {"unspent",
                      zut::Json::array({{{"tx_hash", paid.txid}, {"tx_pos", 0}, {"value", 5000}, {"height", 59000}}})},
                     {"history", zut::Json::array({{{"tx_hash", paid.txid}, {"height", 59000}}})}};
  };
  zut::Json addresses = {{segwit12, used(segwit12, 1)}, {change6, used(change6, 2)}};
  zut::test::FakeElectrumServer server;
  zut::test::serve_scenario(server, {{"tip", {{"height", 60000}, {"hex", std::string(160, '0')}}},
                                     {"addresses", addresses},
                                     {"transactions", transactions}});
  const std::string at = "127.0.0.1:" + std::to_string(server.port());

  auto synced = ok({"sync", file, at});
  // The receiving address is reported before the change address, and the total is the two coins of
  // 5,000 units.
  EXPECT_EQ(synced["found"], nlohmann::json({segwit12, change6}));
  EXPECT_EQ(synced["confirmed"], 10000);
  auto info = ok({"wallet-info", file});
  // Each counter moves to one past the highest index found: 12 + 1 and 6 + 1. The book grows just
  // by the two used addresses, 13 + 2 = 15; the unused indexes skipped on the way are not added.
  EXPECT_EQ(info["receive_index"], 13);
  EXPECT_EQ(info["change_index"], 7);
  ASSERT_EQ(info["addresses"].size(), 15u);
  std::set<std::string> on_disk;
  for (const auto& a : info["addresses"]) on_disk.insert(a["address"].get<std::string>());
  EXPECT_TRUE(on_disk.count(segwit12) && on_disk.count(change6));

  // Loaded from the file, they are ordinary addresses: nothing new is found.
  EXPECT_EQ(ok({"sync", file, at})["found"], nlohmann::json::array());
  unsetenv("ZUT_WALLET_PASSWORD");
}
