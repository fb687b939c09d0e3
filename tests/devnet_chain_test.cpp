// The local network's chain as a node sees it: headers that link and meet their target under
// both hash functions (recomputed here with OpenSSL directly, not the chain's code), the
// shipped nonces, every block's transactions, the relay and lock-time rules at their
// boundaries, the reward rule and the checks on a state file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>

#include "core/crypto.h"
#include "core/network.h"
#include "core/settings.h"
#include "core/spend.h"
#include "core/transaction/parse.h"
#include "devnet/chain.h"
#include "devnet/policy.h"

using namespace zut;
using namespace zut::devnet;

namespace {

// ---- An independent reading of headers and coinbases --------------------------------------

Bytes ref_sha256d(ByteView b) {
  unsigned char a[32], out[32];
  SHA256(b.data(), b.size(), a);
  SHA256(a, 32, out);
  return Bytes(out, out + 32);
}

Bytes ref_scrypt(ByteView h) {
  Bytes out(32);
  EXPECT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(h.data()), h.size(), h.data(), h.size(), 1024, 1, 1, 0,
                           out.data(), out.size()),
            1);
  return out;
}

// bits 0x207fffff: the hash read as a little-endian number is at most 7fffff followed by 29
// zero bytes.
bool under_target(ByteView h) {
  const uint8_t top[3] = {0x7f, 0xff, 0xff};
  for (int i = 0; i < 3; ++i)
    if (h[31 - i] != top[i]) return h[31 - i] < top[i];
  return std::all_of(h.begin(), h.end() - 3, [](uint8_t b) { return b == 0; });
}

uint32_t le32(ByteView b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// The coinbase of a base block other than 1, written out byte by byte: BIP34 height and the
// tag as the input script, nothing paid to OP_RETURN.
Bytes ref_base_coinbase(int height) {
  Bytes sig;
  if (height == 0) {
    sig = {0x00};
  } else if (height <= 16) {
    sig = {static_cast<uint8_t>(0x50 + height)};
  } else {
    Bytes n;
    for (int v = height; v > 0; v >>= 8) n.push_back(static_cast<uint8_t>(v & 0xff));
    if (n.back() >= 0x80) n.push_back(0);
    sig.push_back(static_cast<uint8_t>(n.size()));
    sig.insert(sig.end(), n.begin(), n.end());
  }
  const std::string tag = "zut-devnet";
  sig.push_back(static_cast<uint8_t>(tag.size()));
  sig.insert(sig.end(), tag.begin(), tag.end());
  Bytes tx = {1, 0, 0, 0, 1};
  tx.insert(tx.end(), 32, 0);
  tx.insert(tx.end(), 4, 0xff);
  tx.push_back(static_cast<uint8_t>(sig.size()));
  tx.insert(tx.end(), sig.begin(), sig.end());
  tx.insert(tx.end(), 4, 0xff);
  tx.push_back(1);
  tx.insert(tx.end(), 8, 0);
  tx.insert(tx.end(), {1, 0x6a, 0, 0, 0, 0});
  return tx;
}

Bytes ref_merkle(std::vector<Bytes> level) {
  while (level.size() > 1) {
    if (level.size() % 2) level.push_back(level.back());
    std::vector<Bytes> up;
    for (size_t i = 0; i < level.size(); i += 2) up.push_back(ref_sha256d(concat(level[i], level[i + 1])));
    level = up;
  }
  return level[0];
}

// ---- A chain with coins of a test key ----------------------------------------------------

struct Rig {
  explicit Rig(int base = 200) : c(base) {}
  Chain c;
  Bytes key = sha256(Bytes{'d', 'e', 'v', 'n', 'e', 't', ' ', 't', 'e', 's', 't'});
  Bytes pub = privkey_to_pubkey(key);
  Bytes script = concat(Bytes{0x00, 0x14}, hash160(pub));

  struct Coin {
    std::string txid;
    uint32_t vout;
    int64_t value;
  };

  // A coin of the test key paid by the faucet, mined in a block of `time` (0: now).
  Coin coin(int64_t value, uint32_t time = 0) {
    const Bytes& faucet = faucet_script();
    Json best;
    for (const auto& u : c.listunspent(script_to_scripthash(faucet)))
      if (u["height"].get<int>() > 0 && (best.is_null() || u["value"].get<int64_t>() > best["value"].get<int64_t>()))
        best = u;
    const int64_t have = best["value"];
    Transaction tx;
    tx.add_input(TxInput(best["tx_hash"], best["tx_pos"]));
    tx.add_output(TxOutput(value, script));
    tx.add_output(TxOutput(have - value - 5'000, faucet));
    tx.sign_input_p2wpkh(0, faucet_key(), privkey_to_pubkey(faucet_key()), have);
    const std::string id = c.accept(tx.serialize());
    c.mine(1, {}, time);
    return {id, 0, value};
  }

  // Spends `from` to the test key, less a fee, signed.
  Transaction spend(const Coin& from, uint32_t version = 1, uint32_t locktime = 0, uint32_t sequence = 0xffffffff) {
    Transaction tx(version, locktime);
    tx.add_input(TxInput(from.txid, from.vout, {}, sequence));
    tx.add_output(TxOutput(from.value - 10'000, script));
    tx.sign_input_p2wpkh(0, key, pub, from.value);
    return tx;
  }
  void sign(Transaction& tx, int64_t value) {
    tx = parse_transaction(tx.serialize(false));  // fresh digests after the changes
    tx.sign_input_p2wpkh(0, key, pub, value);
  }
};

// The reason of a refusal, or "" when accepted.
std::string outcome(Chain c, const Transaction& tx) {
  try {
    c.accept(tx.serialize());
    return "";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.code, r.reason == "bad-txns-inputs-missingorspent" ? -25 : -26) << r.what();
    return r.reason;
  }
}

}  // namespace

// Every header of a short base chain and of mined blocks of 1 to 5 transactions: linked,
// within both targets, committing to its transactions.
TEST(DevnetHeaders, LinkMeetBothTargetsAndCommitToTheirTransactions) {
  Rig r(3000);
  Chain& c = r.c;
  std::map<int, std::vector<std::string>> mined;  // height -> non-coinbase txids in order
  const Rig::Coin first = r.coin(20 * COIN);
  mined[c.tip()] = {first.txid};
  Transaction split;
  split.add_input(TxInput(first.txid, 0));
  for (int i = 0; i < 4; ++i) split.add_output(TxOutput(4 * COIN, r.script));
  r.sign(split, first.value);
  c.accept(split.serialize());
  c.mine(1);
  mined[c.tip()] = {split.txid()};
  for (uint32_t i = 0; i < 4; ++i) {
    Transaction t = r.spend({split.txid(), i, 4 * COIN});
    c.accept(t.serialize());
    mined[c.tip() + 1].push_back(t.txid());
  }
  c.mine(3);  // 5 transactions, then two of the coinbase alone
  mined[c.tip() - 1] = {};
  mined[c.tip()] = {};

  EXPECT_EQ(c.block_hash(0), ZUT_DEVNET.genesis);
  EXPECT_EQ(ZUT_DEVNET.genesis, settings::DEVNET_GENESIS_HASH);
  EXPECT_EQ(to_hex(reversed(ref_sha256d(c.header(0)))), ZUT_DEVNET.genesis);
  for (int h = 0; h <= c.tip(); ++h) {
    SCOPED_TRACE(h);
    const Bytes header = c.header(h);
    ASSERT_EQ(header.size(), 80u);
    EXPECT_EQ(le32(header, 0), 0x20000000u);
    EXPECT_EQ(le32(header, 72), 0x207fffffu);
    const Bytes prev = h == 0 ? Bytes(32, 0) : ref_sha256d(c.header(h - 1));
    EXPECT_EQ(Bytes(header.begin() + 4, header.begin() + 36), prev);
    EXPECT_TRUE(under_target(ref_sha256d(header)));
    if (h % 10 == 0 || h > c.base_height()) {
      EXPECT_TRUE(under_target(ref_scrypt(header)));
    }
    const Bytes merkle(header.begin() + 36, header.begin() + 68);
    const uint32_t time = le32(header, 68);
    EXPECT_EQ(time, c.block_time(h));
    std::vector<Bytes> leaves;
    if (h <= c.base_height()) {
      EXPECT_EQ(time, 1'600'000'000u + 60u * static_cast<uint32_t>(h));
      if (h == 1) {
        // The faucet's coins: the one transaction the merkle root names.
        auto raw = c.transaction(to_hex(reversed(merkle)), false);
        ASSERT_TRUE(raw);
        const Transaction premine = parse_transaction_hex(raw->get<std::string>());
        EXPECT_EQ(premine.outputs.at(0).value, FAUCET_SUPPLY);
        EXPECT_EQ(premine.outputs.at(0).script, faucet_script());
        leaves = {ref_sha256d(from_hex(raw->get<std::string>()))};
      } else {
        leaves = {ref_sha256d(ref_base_coinbase(h))};
      }
    } else {
      EXPECT_GT(time, c.block_time(h - 1));
      // The coinbase, read back and checked by its own bytes, then the transactions sent.
      const std::string cb_id = to_hex(reversed(c.block_txids(h).at(0)));
      const Bytes cb = from_hex(c.transaction(cb_id, false)->get<std::string>());
      EXPECT_EQ(to_hex(reversed(ref_sha256d(cb))), cb_id);
      const Bytes bip34 = {0x02, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
      const Bytes sig = parse_transaction(cb).inputs.at(0).script;
      EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 3), bip34);
      leaves = {ref_sha256d(cb)};
      for (const auto& id : mined.at(h)) leaves.push_back(reversed(from_hex(id)));
    }
    EXPECT_EQ(c.block_txids(h), leaves);
    EXPECT_EQ(ref_merkle(leaves), merkle);
    // The proof a server gives for each transaction folds up to the same root.
    for (size_t i = 0; i < leaves.size(); ++i) {
      Bytes acc = leaves[i];
      size_t index = i;
      for (const auto& sibling : merkle_branch(leaves, i)) {
        acc = ref_sha256d(index % 2 ? concat(sibling, acc) : concat(acc, sibling));
        index /= 2;
      }
      EXPECT_EQ(acc, merkle);
    }
  }
}

// The shipped table holds, at every height it covers, the first nonce meeting both targets
// (sampled: about two scrypt hashes a height); heights past it are searched at start.
TEST(DevnetHeaders, ShippedNoncesAreTheFirstThatMeetBothTargets) {
  const int table = nonce_table_heights();
  ASSERT_GE(table, 60'001);
  Chain c(table + 20);
  std::vector<int> heights;
  for (int h = 0; h < 100; ++h) heights.push_back(h);
  for (int h = 100; h < table - 100; h += 211) heights.push_back(h);
  for (int h = table - 100; h <= table + 20; ++h) heights.push_back(h);
  for (int h : heights) {
    SCOPED_TRACE(h);
    Bytes header = c.header(h);
    const uint32_t nonce = le32(header, 76);
    EXPECT_TRUE(under_target(ref_sha256d(header)));
    EXPECT_TRUE(under_target(ref_scrypt(header)));
    if (h < table) {
      EXPECT_EQ(table_nonce(h).value_or(NONCE_ESCAPE), std::min<uint32_t>(nonce, NONCE_ESCAPE));
    }
    for (uint32_t n = 0; n < nonce; ++n) {
      for (int i = 0; i < 4; ++i) header[76 + i] = static_cast<uint8_t>(n >> (8 * i));
      EXPECT_FALSE(under_target(ref_sha256d(header)) && under_target(ref_scrypt(header))) << "nonce " << n;
    }
  }
}

TEST(DevnetTransactions, BaseCoinbasesAreKnownAndHashIsTheTxidWithoutWitness) {
  Rig r(3000);
  for (int h : {0, 2, 16, 17, 127, 128, 255, 256, 2999, 3000}) {
    SCOPED_TRACE(h);
    const Bytes raw = ref_base_coinbase(h);
    const std::string txid = to_hex(reversed(ref_sha256d(raw)));
    EXPECT_EQ(r.c.transaction(txid, false), Json(to_hex(raw)));
    Json v = *r.c.transaction(txid, true);
    EXPECT_EQ(v["txid"], txid);
    EXPECT_EQ(v["hash"], txid);
    EXPECT_EQ(v["height"], h);
    EXPECT_EQ(v["confirmations"], 3001 - h);
    EXPECT_EQ(v["blockhash"], r.c.block_hash(h));
    EXPECT_EQ(v["vin"][0]["coinbase"], to_hex(parse_transaction(raw).inputs[0].script));
  }
  EXPECT_FALSE(r.c.transaction(std::string(64, '0'), true));
  EXPECT_FALSE(r.c.transaction("not a txid", false));

  // A payment from a legacy coin has no witness: its hash is its txid; a SegWit one's is not.
  const Bytes legacy = concat(concat(Bytes{0x76, 0xa9, 0x14}, hash160(r.pub)), Bytes{0x88, 0xac});
  const std::string funded = r.c.fund(legacy, COIN).first;
  Transaction plain;
  plain.add_input(TxInput(funded, 0));
  plain.add_output(TxOutput(COIN - 10'000, r.script));
  plain.sign_input_p2pkh(0, r.key, r.pub, legacy);
  const Rig::Coin seg = r.coin(COIN);
  const Transaction witness = r.spend(seg);
  for (const Transaction* t : std::vector<const Transaction*>{&plain, &witness}) {
    r.c.accept(t->serialize());
    EXPECT_EQ((*r.c.transaction(t->txid(), true))["hash"], t->wtxid());
  }
  EXPECT_EQ(plain.wtxid(), plain.txid());
  EXPECT_NE(witness.wtxid(), witness.txid());
}

// IsFinalTx against the next block's height and the tip's median time past, each at its
// boundary and one either side.
TEST(DevnetRules, FinalityAtItsBoundaries) {
  Rig r;
  const Rig::Coin coin = r.coin(COIN);
  const auto tip = static_cast<uint32_t>(r.c.tip());
  const auto mtp = static_cast<uint32_t>(r.c.median_time_past(r.c.tip()));
  ASSERT_GT(mtp, LOCKTIME_THRESHOLD);
  struct Case {
    uint32_t locktime, sequence;
    const char* expected;
  };
  const uint32_t open = 0xfffffffe;  // not final, no relative lock
  const Case cases[] = {
      {0, open, ""},
      {tip, open, ""},
      {tip + 1, open, "non-final"},
      {tip + 2, open, "non-final"},
      {tip + 1, SEQUENCE_FINAL, ""},
      {LOCKTIME_THRESHOLD - 1, open, "non-final"},
      {LOCKTIME_THRESHOLD, open, ""},
      {mtp - 1, open, ""},
      {mtp, open, "non-final"},
      {mtp + 1, open, "non-final"},
      {mtp + 1, SEQUENCE_FINAL, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.locktime) + " " + std::to_string(k.sequence));
    EXPECT_EQ(outcome(r.c, r.spend(coin, 1, k.locktime, k.sequence)), k.expected);
  }
}

// BIP68: a coin mined at height H after a block of median time past M may be spent by a
// version-2 input of sequence k once H + k - 1 is below the next height (height locks) or
// M + 512k - 1 below the tip's median time past (time locks). A mempool coin counts as mined in
// the next block.
TEST(DevnetRules, RelativeLocksAtTheirBoundaries) {
  Rig r;
  // The coin's block follows the base chain; eleven blocks after it, spaced one second, put the
  // tip's median time past exactly 10 x 512 seconds after the coin's.
  const int64_t coin_mtp = r.c.median_time_past(r.c.tip());
  const Rig::Coin coin = r.coin(COIN, r.c.block_time(r.c.tip()) + 60);
  const int coin_height = r.c.tip();
  r.c.mine(11, {}, static_cast<uint32_t>(coin_mtp + 10 * 512 - 5));
  ASSERT_EQ(r.c.median_time_past(r.c.tip()), coin_mtp + 10 * 512);
  const auto since = static_cast<uint32_t>(r.c.tip() + 1 - coin_height);  // 12: the largest height lock
  ASSERT_EQ(since, 12u);
  struct Case {
    uint32_t version, sequence;
    const char* expected;
  };
  const Case cases[] = {
      {2, since - 1, ""},
      {2, since, ""},
      {2, since + 1, "non-BIP68-final"},
      {2, SEQUENCE_TYPE_FLAG | 9, ""},
      {2, SEQUENCE_TYPE_FLAG | 10, ""},
      {2, SEQUENCE_TYPE_FLAG | 11, "non-BIP68-final"},
      {2, SEQUENCE_DISABLE_FLAG | (since + 1), ""},
      {2, SEQUENCE_DISABLE_FLAG | SEQUENCE_TYPE_FLAG | 11, ""},
      // Bits outside the mask and the two flags do not count.
      {2, 0x003f0000 | since, ""},
      {2, 0x003f0000 | (since + 1), "non-BIP68-final"},
      {1, since + 1, ""},  // version 1 sets no relative lock
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.version) + " " + std::to_string(k.sequence));
    // Locks hold or fail alike with a final locktime: finality is another rule.
    EXPECT_EQ(outcome(r.c, r.spend(coin, k.version, 0, k.sequence)), k.expected);
  }
  // A child of a mempool transaction: its coin is at the next height, with the tip's median
  // time past.
  const Transaction parent = r.spend(coin);
  r.c.accept(parent.serialize());
  const Rig::Coin unconfirmed{parent.txid(), 0, parent.outputs[0].value};
  const Case children[] = {
      {2, 0, ""},
      {2, 1, "non-BIP68-final"},
      {2, SEQUENCE_TYPE_FLAG | 0, ""},
      {2, SEQUENCE_TYPE_FLAG | 1, "non-BIP68-final"},
  };
  for (const auto& k : children) {
    SCOPED_TRACE("child " + std::to_string(k.sequence));
    EXPECT_EQ(outcome(r.c, r.spend(unconfirmed, k.version, 0, k.sequence)), k.expected);
  }
}

// bitcoind's standardness at its defaults, with p2pq one of the standard kinds; dust at each
// kind's threshold and one below.
TEST(DevnetRules, StandardTransactionsOnly) {
  Rig r;
  const Rig::Coin coin = r.coin(COIN);
  const Bytes h20(20, 0x11), h32(32, 0x22);
  const Bytes key33 = concat(Bytes{0x02}, h32);
  const Bytes p2pkh = concat(concat(Bytes{0x76, 0xa9, 0x14}, h20), Bytes{0x88, 0xac});
  const Bytes p2sh = concat(concat(Bytes{0xa9, 0x14}, h20), Bytes{0x87});
  const Bytes p2wpkh = concat(Bytes{0x00, 0x14}, h20);
  const Bytes p2tr = concat(Bytes{0x51, 0x20}, h32);
  const Bytes p2pq = concat(Bytes{0x52, 0x14}, h20);
  auto data = [](size_t n) { return concat(Bytes{0x6a, 0x4c, static_cast<uint8_t>(n)}, Bytes(n, 0x33)); };
  auto multisig = [&](int keys) {
    Bytes s{0x51};
    for (int i = 0; i < keys; ++i) s = concat(s, concat(Bytes{33}, key33));
    return concat(s, Bytes{static_cast<uint8_t>(0x50 + keys), 0xae});
  };
  struct Case {
    const char* name;
    std::function<void(Transaction&)> change;
    const char* expected;
  };
  auto pay = [](Bytes script, int64_t value) {
    return [script, value](Transaction& t) { t.add_output(TxOutput(value, script)); };
  };
  const Case cases[] = {
      {"version 2", [](Transaction& t) { t.version = 2; }, ""},
      {"version 0", [](Transaction& t) { t.version = 0; }, "version"},
      {"version 3", [](Transaction& t) { t.version = 3; }, "version"},
      {"p2pkh 546", pay(p2pkh, 546), ""},
      {"p2pkh 545", pay(p2pkh, 545), "dust"},
      {"p2sh 540", pay(p2sh, 540), ""},
      {"p2sh 539", pay(p2sh, 539), "dust"},
      {"p2wpkh 294", pay(p2wpkh, 294), ""},
      {"p2wpkh 293", pay(p2wpkh, 293), "dust"},
      {"p2tr 330", pay(p2tr, 330), ""},
      {"p2tr 329", pay(p2tr, 329), "dust"},
      {"p2pq 3018", pay(p2pq, 3018), ""},
      {"p2pq 3017", pay(p2pq, 3017), "dust"},
      {"witness v3", pay(concat(Bytes{0x53, 0x0a}, Bytes(10, 1)), 1000), ""},
      {"p2pk", pay(concat(concat(Bytes{33}, key33), Bytes{0xac}), 1000), ""},
      {"multisig 1 of 3", pay(multisig(3), 1000), ""},
      {"multisig 1 of 4", pay(multisig(4), 1000), "scriptpubkey"},
      {"OP_TRUE", pay({0x51}, 1000), "scriptpubkey"},
      {"witness v0 of 25 bytes", pay(concat(Bytes{0x00, 0x19}, Bytes(25, 1)), 1000), "scriptpubkey"},
      {"empty script", pay({}, 1000), "scriptpubkey"},
      {"OP_RETURN of 83 bytes", pay(data(80), 0), ""},
      {"OP_RETURN of 84 bytes", pay(data(81), 0), "scriptpubkey"},
      {"OP_RETURN and a non-push", pay({0x6a, 0x76}, 0), "scriptpubkey"},
      {"two OP_RETURNs",
       [&](Transaction& t) {
         t.add_output(TxOutput(0, {0x6a}));
         t.add_output(TxOutput(0, data(4)));
       },
       "multi-op-return"},
      {"input script not push-only", [](Transaction& t) { t.inputs[0].script = {0x76}; }, "scriptsig-not-pushonly"},
      {"input script of 1651 bytes",
       [](Transaction& t) {
         t.inputs[0].script = concat(Bytes{0x4d, 0x70, 0x06}, Bytes(1648, 0));
       },
       "scriptsig-size"},
      // Within the size limit, the script on a witness input fails the signature check.
      {"input script of 1650 bytes",
       [](Transaction& t) {
         t.inputs[0].script = concat(Bytes{0x4d, 0x6f, 0x06}, Bytes(1647, 0));
       },
       "mandatory-script-verify-flag-failed"},
      {"weight over 400,000",
       [&](Transaction& t) {
         for (int i = 0; i < 3300; ++i) t.add_output(TxOutput(1000, p2wpkh));
       },
       "tx-size"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Transaction tx = r.spend(coin);
    tx.outputs[0].value -= 10'000;  // room for the outputs added
    k.change(tx);
    Bytes script = tx.inputs[0].script;
    r.sign(tx, coin.value);
    tx.inputs[0].script = script;
    EXPECT_EQ(outcome(r.c, tx), k.expected);
  }
}

// What the wallet builds from each kind of coin, to each kind of address, is relayed.
TEST(DevnetRules, TheWalletsOwnPaymentsAreAccepted) {
  Rig r;
#ifdef ZUT_PQ_MODULE
  _set_oqs_candidates(std::vector<std::string>{ZUT_PQ_MODULE});
  const auto [pq_priv, pq_pub] = generate_pq_keypair();
#else
  const Bytes pq_pub(MLDSA44_PUBKEY_SIZE, 7);  // an address to pay; without the module nothing spends it
#endif
  const std::string legacy = pubkey_to_p2pkh_address(r.pub, ZUT_DEVNET);
  const std::string seg = pubkey_to_p2wpkh_address(r.pub, ZUT_DEVNET);
  const std::string pq = pubkey_to_pq_address(pq_pub, ZUT_DEVNET);
  std::vector<std::pair<std::string, KeyPair>> from = {{legacy, {r.key, r.pub}}, {seg, {r.key, r.pub}}};
#ifdef ZUT_PQ_MODULE
  from.push_back({pq, {pq_priv, pq_pub}});
#endif
  const TxBuilder builder(ZUT_DEVNET);
  for (const auto& [address, keys] : from) {
    for (const std::string& to : {legacy, seg, pq}) {
      SCOPED_TRACE(address + " to " + to);
      UTXO u;
      u.address = address;
      u.script = address_to_script(address, ZUT_DEVNET);
      u.value = 3 * COIN;
      std::tie(u.txid, u.vout) = r.c.fund(u.script, u.value);
      const std::map<std::string, KeyPair> privkeys = {{address, keys}};
      const Transaction pay = builder.build({u}, to, DUST_THRESHOLD, address, privkeys);
      EXPECT_EQ(r.c.accept(pay.serialize()), pay.txid());
      std::tie(u.txid, u.vout) = r.c.fund(u.script, u.value);
      const Transaction sweep = builder.build_sweep({u}, to, privkeys);
      EXPECT_EQ(r.c.accept(sweep.serialize()), sweep.txid());
    }
  }
}

TEST(DevnetBlocks, MiningReorgsAndTheRewardRule) {
  Rig r;
  Chain& c = r.c;
  EXPECT_THROW(c.mine(1, {}, c.block_time(c.tip())), InvalidValue);
  const Rig::Coin a = r.coin(COIN), b = r.coin(COIN);
  c.mine(1);
  // Final now, for the next block; a reorganisation of two blocks takes that height back.
  const Transaction locked = r.spend(a, 1, static_cast<uint32_t>(c.tip()), 0);
  const Transaction plain = r.spend(b);
  c.accept(locked.serialize());
  c.accept(plain.serialize());
  const int64_t fees = 20'000;
  c.mine(1);
  const Json cb = *c.transaction(to_hex(reversed(c.block_txids(c.tip())[0])), true);
  EXPECT_EQ(cb["vout"][0]["value"], static_cast<double>(BLOCK_SUBSIDY + fees) / COIN);
  EXPECT_EQ(block_reward(1), FAUCET_SUPPLY);
  EXPECT_EQ(block_reward(2), BLOCK_SUBSIDY);

  c.reorg(2);
  EXPECT_TRUE(c.in_mempool(plain.txid()));
  EXPECT_FALSE(c.in_mempool(locked.txid()));  // non-final at the height it is now for
  EXPECT_FALSE(c.transaction(locked.txid(), false));
  const int top = c.mine(3);
  for (int h = c.base_height() + 1; h <= top; ++h) {
    EXPECT_TRUE(header_meets_target(c.header(h)));
    EXPECT_GT(c.block_time(h), c.block_time(h - 1));
  }
  EXPECT_EQ((*c.transaction(plain.txid(), true))["confirmations"], 3);
}

// A state file comes back as it was; one changed by hand is refused with its reason.
TEST(DevnetState, ReplayedAsANodeWouldOrRefused) {
  Rig r;
  const Rig::Coin coin = r.coin(2 * COIN);
  const Transaction pay = r.spend(coin);
  r.c.accept(pay.serialize());
  r.c.mine(2);
  r.c.accept(r.spend({pay.txid(), 0, pay.outputs[0].value}).serialize());
  const Json state = r.c.to_state();
  const int first = r.c.base_height() + 1;
  ASSERT_EQ(state["version"], 2);

  auto same = [&](const Chain& back) {
    EXPECT_EQ(back.tip(), r.c.tip());
    EXPECT_EQ(back.mempool_size(), 1u);
    for (int h = first; h <= r.c.tip(); ++h) EXPECT_EQ(back.header(h), r.c.header(h));
  };
  same(Chain::from_state(state));
  Json unstamped = state;
  for (auto& b : unstamped["blocks"]) b.erase("nonce");
  same(Chain::from_state(unstamped));  // nonces searched again: the first that meet the targets

  // Edits of the block's coinbase, as a transaction.
  auto coinbase_of = [](Json& s, size_t block, const std::function<void(Transaction&)>& edit) {
    Transaction t = parse_transaction_hex(s["blocks"][block]["txs"][0].get<std::string>());
    edit(t);
    s["blocks"][block]["txs"][0] = t.hex();
  };
  Bytes first_header = r.c.header(first);
  uint32_t missing = header_nonce(first_header);
  do {
    ++missing;
    for (int i = 0; i < 4; ++i) first_header[76 + i] = static_cast<uint8_t>(missing >> (8 * i));
  } while (header_meets_target(first_header));
  const std::string addr = pubkey_to_p2wpkh_address(r.pub, ZUT_DEVNET);

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* expected;
  };
  const Case cases[] = {
      {"100 million ZUT to an address",
       [&](Json& s) {
         coinbase_of(s, 0, [&](Transaction& t) {
           t.outputs[0] = TxOutput(100'000'000 * COIN, address_to_script(addr, ZUT_DEVNET));
         });
       },
       "coinbase pays a value out of range"},
      {"one unit more than reward and fees",
       [&](Json& s) { coinbase_of(s, 0, [](Transaction& t) { t.outputs[0].value += 1; }); },
       "more than the reward and fees"},
      {"two outputs summing past MAX_MONEY",
       [&](Json& s) {
         coinbase_of(s, 0, [](Transaction& t) {
           t.outputs[0].value = MAX_MONEY;
           t.add_output(TxOutput(1, t.outputs[0].script));
         });
       },
       "pays more than MAX_MONEY"},
      {"another height in the coinbase",
       [&](Json& s) { coinbase_of(s, 1, [](Transaction& t) { t.inputs[0].script[1] ^= 1; }); },
       "does not start with its height"},
      {"a base height one more", [](Json& s) { s["base_height"] = s["base_height"].get<int>() + 1; },
       "does not start with its height"},
      {"base height 0", [](Json& s) { s["base_height"] = 0; }, "base height out of range"},
      {"a nonce that misses the target", [&](Json& s) { s["blocks"][0]["nonce"] = missing; }, "misses the target"},
      {"a nonce past 32 bits", [](Json& s) { s["blocks"][0]["nonce"] = 1ull << 32; }, "not a 32-bit number"},
      {"a nonce that is text", [](Json& s) { s["blocks"][0]["nonce"] = "7"; }, "not a 32-bit number"},
      {"a time equal to the block before", [](Json& s) { s["blocks"][1]["time"] = s["blocks"][0]["time"]; },
       "time is not after the block before"},
      {"a time before the base chain's tip", [](Json& s) { s["blocks"][0]["time"] = 1'600'000'000; },
       "time is not after the block before"},
      {"a time past 32 bits", [](Json& s) { s["blocks"][0]["time"] = 1ull << 32; }, "without a time"},
      {"a negative time", [](Json& s) { s["blocks"][0]["time"] = -5; }, "without a time"},
      {"a payment paying more",
       [&](Json& s) {
         Transaction t = parse_transaction_hex(s["blocks"][1]["txs"][1].get<std::string>());
         t.outputs[0].value += COIN;
         s["blocks"][1]["txs"][1] = t.hex();
       },
       "a transaction the chain refuses: bad-txns-in-belowout"},
      {"a block without transactions", [](Json& s) { s["blocks"][1]["txs"] = Json::array(); }, "without a time"},
      {"a block of the same transaction twice",
       [](Json& s) { s["blocks"][1]["txs"].push_back(s["blocks"][1]["txs"][1]); }, "Bad state"},
      {"a mempool entry that is not hex", [](Json& s) { s["mempool"] = Json::array({"zz"}); }, "Bad state"},
      {"version 1", [](Json& s) { s["version"] = 1; }, "version 1 is from before"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Json edited = state;
    k.edit(edited);
    try {
      Chain::from_state(edited);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Bad state: ", 0), 0u) << what;
      EXPECT_NE(what.find(k.expected), std::string::npos) << what;
    }
  }
}
