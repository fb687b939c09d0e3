// Labels: their texts and refs, the wallet file's member, the BIP329 reader and writer, merging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/wallet.h"
#include "core/wallet/body.h"
#include "tests/support/coins.h"
#include "tests/support/phrases.h"

using namespace zut;
namespace fs = std::filesystem;

namespace {

using zut::test::PHRASE;
using zut::test::txid_of;
const std::string TXID = std::string(64, 'a');
const std::string TXID_B = std::string(64, 'b');

// Each test gets a fresh wallet from the same phrase, so a second wallet made from PHRASE holds
// the same first address, which the import test relies on.
class Labels : public ::testing::Test {
 protected:
  fs::path dir;
  // Member initialisers run in declaration order: `address` reads `wallet`, so `wallet` has to
  // stay declared above it.
  std::unique_ptr<ZUTWallet> wallet = ZUTWallet::from_mnemonic(PHRASE);
  std::string address = wallet->get_all_addresses().at(0);
  void SetUp() override {
    // The process id and the test's name give each test its own directory, so tests run side by
    // side in separate processes do not delete each other's files. SetUp still clears the path
    // first, as a run that was cut off may have left one behind under a reused id.
    dir = fs::temp_directory_path() / ("zut_labels_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST(LabelText, ProblemsAndLimits) {
  struct Case {
    std::string label;
    bool ok;
  };
  // Accepted cases come first, then refusals of four sorts: too long, line breaks and tabs,
  // direction controls, and bytes that are not valid UTF-8. A right-to-left mark passes while an
  // override or isolate does not.
  const Case cases[] = {
      {"rent", true},
      {"<b>bold</b> & =SUM(A1)", true},     // plain text: markup and formulas are just characters
      {"\u05e9\u05db\u05e8 \u200f", true},  // Hebrew with a right-to-left mark
      {std::string(MAX_LABEL_CHARS, 'x'), true},
      {std::string(MAX_LABEL_CHARS + 1, 'x'), false},
      {[] {
         // The limit counts characters, not bytes: this label is twice as long in bytes as the
         // limit and still passes. A check on size() would refuse it.
         std::string s;
         for (size_t i = 0; i < MAX_LABEL_CHARS; ++i) s += "\u00e9";  // 1000 characters, 2000 bytes
         return s;
       }(),
       true},
      {"a\nb", false},
      {"a\tb", false},
      {"a\u2028b", false},
      {"evil \u202e gnp.exe", false},  // a direction override
      {"\u2066isolate", false},
      {"\xff\xfe", false},
      {"\xc0\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},  // a surrogate
      {"caf\xc3", false},       // cut short
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes, so that a failure on one of the thousand-character labels stays readable.
    SCOPED_TRACE(c.label.substr(0, 40));
    EXPECT_EQ(!label_problem(c.label).has_value(), c.ok);
  }
  // The message gives the label's real length, so a count that stops as soon as the limit is
  // passed would fail here.
  EXPECT_EQ(*label_problem(std::string(10'000, 'x')), "The label is too long (10000 characters; at most 1000)");
}

TEST(LabelText, RefsAreCheckedAndNormalised) {
  const auto& net = active_network();
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string legacy = wallet->get_all_addresses().at(0);
  const std::string segwit = wallet->new_address(AddressKind::p2wpkh);
  std::string upper = segwit;
  // toupper is undefined for a negative char, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(normalize_label_ref(LabelKind::addr, legacy, net), legacy);
  // A segwit address may be written all in capitals and is stored in lower case, so both spellings
  // find one label. A legacy address is case-sensitive and has to come back unchanged.
  EXPECT_EQ(normalize_label_ref(LabelKind::addr, upper, net), segwit);
  EXPECT_EQ(normalize_label_ref(LabelKind::tx, std::string(64, 'A'), net), TXID);
  // The output index is read as a number and written out again, so ":007" and ":7" cannot become
  // two labels on one coin.
  EXPECT_EQ(normalize_label_ref(LabelKind::output, TXID + ":007", net), TXID + ":7");
  // Every kind the wallet holds, post-quantum ones included, on either network.
  for (const NetworkParams* n : {&ZUT_MAINNET, &ZUT_DEVNET}) {
    SCOPED_TRACE(n->name);
    const std::string pq = pubkey_to_pq_address(Bytes(1312, 7), *n);
    std::string pq_upper = pq;
    for (char& c : pq_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(normalize_label_ref(LabelKind::addr, pq, *n), pq);
    EXPECT_EQ(normalize_label_ref(LabelKind::addr, pq_upper, *n), pq);
    // An address is tied to its network: the mainnet one is tried against devnet here, and the
    // devnet one against mainnet.
    EXPECT_THROW(normalize_label_ref(LabelKind::addr, pq, n == &ZUT_MAINNET ? ZUT_DEVNET : ZUT_MAINNET), InvalidValue);
  }
  // Near misses for each kind. A txid is one digit short, or has the right length with "g" in it,
  // which is not a hex digit. An output lacks its index, has a negative one, or has 4294967296,
  // which is 2^32 and one more than 32 bits can hold.
  const std::pair<LabelKind, std::string> bad[] = {
      {LabelKind::addr, "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"},  // another network's
      {LabelKind::addr, TXID},
      {LabelKind::addr, ""},
      {LabelKind::tx, TXID.substr(1)},
      {LabelKind::tx, std::string(63, 'a') + "g"},
      {LabelKind::output, TXID},
      {LabelKind::output, TXID + ":"},
      {LabelKind::output, TXID + ":-1"},
      {LabelKind::output, TXID + ":4294967296"},
      {LabelKind::output, "x:0"},
  };
  for (const auto& [kind, ref] : bad) {
    SCOPED_TRACE(ref);
    EXPECT_THROW(normalize_label_ref(kind, ref, net), InvalidValue);
  }
}

TEST_F(Labels, SetReadRemoveAndRefuse) {
  wallet->set_label(LabelKind::addr, address, "savings");
  // Set in capitals and read back below through the lower-case TXID: set_label has to normalise
  // the ref before storing it.
  wallet->set_label(LabelKind::tx, std::string(64, 'A'), "from Alice");
  wallet->set_label(LabelKind::output, TXID + ":1", "coin");
  EXPECT_EQ(wallet->address_label(address), "savings");
  EXPECT_EQ(wallet->tx_label(TXID), "from Alice");
  EXPECT_EQ(wallet->output_label(TXID, 1), "coin");
  // A ref without a label reads as an empty string, not as an error.
  EXPECT_EQ(wallet->tx_label(TXID_B), "");
  // Taken after the three labels are set and compared after the three refusals: a refused label
  // must not look like a change to whoever watches this counter.
  const uint64_t generation = wallet->labels_generation();
  EXPECT_THROW(wallet->set_label(LabelKind::addr, address, std::string(10'000, 'x')), InvalidValue);
  EXPECT_THROW(wallet->set_label(LabelKind::addr, address, "two\nlines"), InvalidValue);
  EXPECT_THROW(wallet->set_label(LabelKind::tx, "abc", "x"), InvalidValue);
  EXPECT_EQ(wallet->address_label(address), "savings");  // a refusal loses nothing
  EXPECT_EQ(wallet->labels_generation(), generation);
  // An empty label removes the entry instead of storing an empty one, which is why two of the
  // three labels remain.
  wallet->set_label(LabelKind::addr, address, "");
  EXPECT_EQ(wallet->address_label(address), "");
  EXPECT_EQ(wallet->labels().size(), 2u);
}

TEST_F(Labels, RoundTripThroughTheFileAndUnknownRefsStay) {
  // An address of another wallet of this network: not in this book, kept for when it comes.
  const std::string stranger = ZUTWallet::create_new().first->get_all_addresses().at(0);
  // The labels here hold what an encoder could spoil: non-ASCII letters, markup, quotes, a
  // backslash and a formula. All have to come back exactly as they went in.
  wallet->set_label(LabelKind::addr, address, "rent \u00e9 <b>x</b> \u05e9");
  wallet->set_label(LabelKind::addr, stranger, "Alice");
  wallet->set_label(LabelKind::tx, TXID, "\"quoted\" \\ back");
  wallet->set_label(LabelKind::output, TXID + ":0", "=SUM(A1)");
  wallet->save(path("w.zutw"), "password123");
  auto loaded = ZUTWallet::load(path("w.zutw"), "password123");
  EXPECT_EQ(loaded->labels(), wallet->labels());
  EXPECT_EQ(loaded->address_label(stranger), "Alice");
  // A label on an address does not make the address the wallet's own.
  EXPECT_FALSE(loaded->is_mine(stranger));
}

TEST(LabelFile, WithoutLabelsTheBodyIsAsBefore) {
  WalletBody body;
  body.mnemonic = PHRASE;
  body.legacy.emplace();
  const std::string plain = write_wallet_body(body, "mainnet");
  // With no labels the member is left out altogether, not written as an empty list.
  EXPECT_EQ(plain.find("labels"), std::string::npos);
  const WalletBody back = parse_wallet_body(ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  EXPECT_TRUE(back.labels.empty());
  // Reading a body without labels and writing it again gives the same bytes.
  EXPECT_EQ(write_wallet_body(back, "mainnet"), plain);

  body.labels = {{LabelKind::tx, TXID, "caf\u00e9"}};
  const std::string with = write_wallet_body(body, "mainnet");
  EXPECT_NE(with.find(R"("labels": [{"type": "tx", "ref": ")" + TXID + R"(", "label": "caf\u00e9"}])"),
            std::string::npos);
  EXPECT_EQ(parse_wallet_body(ByteView(reinterpret_cast<const uint8_t*>(with.data()), with.size())), body);
  // A wrong shape is a damaged file, as for every other member.
  for (const char* labels : {R"("labels": 5)", R"("labels": [{"type": "tx", "ref": 1, "label": "x"}])",
                             R"("labels": [{"type": "xpub", "ref": "x", "label": "x"}])"}) {
    const std::string bad = R"({"mnemonic": ")" + PHRASE + R"(", )" + labels + "}";
    EXPECT_THROW(parse_wallet_body(ByteView(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())), InvalidValue)
        << labels;
  }
}

TEST(Bip329, ReadsEachLineOnItsOwn) {
  auto wallet = ZUTWallet::from_mnemonic(PHRASE);
  const std::string a = wallet->get_all_addresses().at(0);
  // The position in this list, counted from 1, is the line number expected in the errors below, so
  // adding or moving an entry shifts them. The blank fourth line counts towards the numbering but
  // is neither skipped nor an error, and the "\r" ending the fifth is tolerated.
  const std::vector<std::string> lines = {
      R"({"type":"addr","ref":")" + a + R"(","label":"first","origin":"wpkh"})",
      R"({"type":"xpub","ref":"xpub661My","label":"skipped"})",
      "not json",
      "",
      R"({"type":"tx","ref":")" + TXID + "\",\"label\":\"one\"}\r",
      R"({"type":"addr","ref":")" + a + R"(","label":"last wins"})",
      R"({"type":"output","ref":")" + TXID + R"(:3","label":"coin","spendable":false})",
      R"({"type":"tx","ref":"nothex","label":"x"})",
      R"({"type":5,"ref":"x","label":"x"})",
      R"({"type":"tx","ref":")" + TXID_B + R"(","label":"a\u202eb"})",
      R"({"type":"tx","ref":")" + TXID_B + "\",\"label\":\"\xff\"}",
      "[1,2]",
      R"({"type":"input","ref":")" + TXID + R"(:0","label":"in"})",
      R"({"type":"tx","ref":")" + TXID_B + R"(","label":""})",
      std::string(MAX_BIP329_LINE_BYTES + 1, 'x'),
      R"({"type":"tx","ref":")" + TXID_B + R"(","label":"after the long line"})",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  std::istringstream in(text);
  const Bip329Read r = read_bip329(in, active_network());
  const std::vector<LabelRecord> want = {{LabelKind::addr, a, "last wins"},
                                         {LabelKind::tx, TXID, "one"},
                                         {LabelKind::output, TXID + ":3", "coin"},
                                         {LabelKind::tx, TXID_B, "after the long line"}};
  EXPECT_EQ(r.records, want);
  EXPECT_EQ(r.skipped, 3u);  // xpub, input, empty label
  EXPECT_EQ(r.duplicates, 1u);
  std::vector<size_t> numbers;
  for (const auto& [line, reason] : r.errors) numbers.push_back(line);
  EXPECT_EQ(numbers, (std::vector<size_t>{3, 8, 9, 10, 11, 12, 15}));
  EXPECT_EQ(r.error_count, 7u);
  EXPECT_EQ(r.errors[3].second, label_problem("a\u202eb").value());
  EXPECT_EQ(r.errors[4].second, "not valid UTF-8");
}

// Lines beyond MAX_BIP329_LINES are not read; label text beyond what a wallet keeps is not held.
TEST(Bip329, TheBounds) {
  std::string text;
  // The txids repeat every 1000 lines, so 1000 records remain and each other line that is read
  // counts as a duplicate. Five lines lie past the limit.
  for (size_t i = 0; i < MAX_BIP329_LINES + 5; ++i)
    text += R"({"type":"tx","ref":")" + txid_of(i % 1000) + R"(","label":"payment )" + std::to_string(i) + "\"}\n";
  std::istringstream in(text);
  const Bip329Read r = read_bip329(in, active_network());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.records.size(), 1000u);
  EXPECT_EQ(r.records.size() + r.duplicates, MAX_BIP329_LINES);
  // The first txid is last read at line index MAX_BIP329_LINES - 1000. It comes up again at index
  // MAX_BIP329_LINES, the first line past the limit, so reading even one line too many would
  // change this label.
  EXPECT_EQ(r.records[0].label, "payment " + std::to_string(MAX_BIP329_LINES - 1000));  // the last wins
  EXPECT_EQ(r.error_count, 0u);

  text.clear();
  const std::string label(MAX_LABEL_CHARS, 'x');
  // The label text alone goes past the bound by about 100 labels, before any ref is counted.
  const size_t lines = MAX_LABEL_BYTES / label.size() + 100;
  for (size_t i = 0; i < lines; ++i)
    text += R"({"type":"tx","ref":")" + txid_of(i) + R"(","label":")" + label + "\"}\n";
  std::istringstream big(text);
  const Bip329Read held = read_bip329(big, active_network());
  size_t bytes = 0;
  for (const auto& rec : held.records) bytes += rec.ref.size() + rec.label.size();
  EXPECT_LE(bytes, MAX_LABEL_BYTES);
  EXPECT_GT(held.error_count, 0u);
  // Each line is either held or counted as an error; none vanishes silently. The list of reasons
  // stops at MAX_REPORTED_ERRORS, while error_count goes on counting.
  EXPECT_EQ(held.records.size() + held.error_count, lines);
  EXPECT_EQ(held.errors.size(), MAX_REPORTED_ERRORS);
  EXPECT_EQ(held.errors[0].second, "more label text than a wallet keeps");
}

TEST_F(Labels, ExportImportRoundTripAndConflicts) {
  wallet->set_label(LabelKind::addr, address, "rent \u00e9");
  wallet->set_label(LabelKind::tx, TXID, "one");
  wallet->set_label(LabelKind::output, TXID + ":2", "coin");
  write_bip329_file(path("l.jsonl"), wallet->labels());
  struct stat st {};
  ASSERT_EQ(::stat(path("l.jsonl").c_str(), &st), 0);
  // The labels tell about the owner's payments, so the exported file is readable and writable by
  // its owner alone. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each line stands alone as JSON, UTF-8 as it is.
  std::ifstream lines(path("l.jsonl"));
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(j.at("type").is_string() && j.at("ref").is_string() && j.at("label").is_string());
  }
  EXPECT_EQ(n, 3u);

  auto other = ZUTWallet::from_mnemonic(PHRASE);
  // The one label that differs. The address and the coin have no label in this wallet yet, so they
  // are imported either way and do not count as conflicts.
  other->set_label(LabelKind::tx, TXID, "mine");
  std::ifstream in(path("l.jsonl"));
  const Bip329Read r = read_bip329(in, active_network());
  EXPECT_EQ(r.records, wallet->labels());
  EXPECT_EQ(other->label_conflicts(r.records), 1u);
  auto keep = other->merge_labels(r.records, false);
  EXPECT_EQ(keep.imported, 2u);
  EXPECT_EQ(keep.kept, 1u);
  EXPECT_EQ(other->tx_label(TXID), "mine");
  // The second merge replaces the differing label and finds the two imported by the first already
  // equal, hence 1 replaced and 2 unchanged.
  auto replace = other->merge_labels(r.records, true);
  EXPECT_EQ(replace.replaced, 1u);
  EXPECT_EQ(replace.unchanged, 2u);
  EXPECT_EQ(other->labels(), wallet->labels());
}

TEST_F(Labels, ExportRefusals) {
  wallet->set_label(LabelKind::tx, TXID, "one");
  wallet->save(path("w.zutw"), "password123");
  const auto before = fs::file_size(path("w.zutw"));
  EXPECT_THROW(write_bip329_file(path("w.zutw"), wallet->labels(), path("w.zutw")), InvalidValue);
  fs::create_directories(dir / "sub");
  // The same wallet file by another spelling, "sub/../w.zutw": comparing the paths as plain text
  // would miss it and overwrite the wallet.
  EXPECT_THROW(write_bip329_file((dir / "sub" / ".." / "w.zutw").string(), wallet->labels(), path("w.zutw")),
               InvalidValue);
  EXPECT_THROW(write_bip329_file((dir / "sub").string(), wallet->labels()), fs::filesystem_error);
  // The refusals have to come before the target is opened for writing, or the wallet would already
  // be cut short. Size and a successful load are both checked.
  EXPECT_EQ(fs::file_size(path("w.zutw")), before);
  EXPECT_NO_THROW(ZUTWallet::load(path("w.zutw"), "password123"));
}

TEST_F(Labels, TheBoundsKeepTheFileOpenable) {
  std::vector<LabelRecord> records;
  const std::string label(MAX_LABEL_CHARS, 'x');
  // Each record takes 64 bytes of ref and the label, and the loop runs until their sum is over
  // 100,000 bytes past the bound, so some have to be refused.
  for (size_t i = 0; records.size() * (64 + label.size()) <= MAX_LABEL_BYTES + 100'000; ++i) {
    // 64 hex digits and the closing null. The zero padding makes each number a valid txid,
    // different for each record.
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064zx", i);
    records.push_back({LabelKind::tx, txid, label});
  }
  const auto m = wallet->merge_labels(records, false);
  EXPECT_GT(m.refused, 0u);
  EXPECT_EQ(m.imported + m.refused, records.size());
  // All labels here have the same size, so once one was refused, another of that size cannot fit
  // either.
  EXPECT_THROW(wallet->set_label(LabelKind::tx, TXID, label), InvalidValue);
  // Removing one frees room for another.
  wallet->set_label(LabelKind::tx, records[0].ref, "");
  // Removal has to give back the bytes it held: the new label is exactly as large as the one
  // removed.
  EXPECT_NO_THROW(wallet->set_label(LabelKind::tx, TXID, label));
}

// The bound counts what the file writes: characters beyond U+FFFF take 12 bytes there, so 3,096
// labels of 1,000 of them are refused past the bound, and the file stays small.
TEST_F(Labels, TheBoundCountsTheBytesTheFileWrites) {
  std::string astral;
  for (size_t i = 0; i < MAX_LABEL_CHARS; ++i) astral += "\U0001F600";
  EXPECT_EQ(label_file_bytes(TXID, astral), 66 + 2 + 12 * MAX_LABEL_CHARS);
  EXPECT_EQ(label_file_bytes("a\"b\\", "\u00e9"), (2 + 6) + (2 + 6));
  std::vector<LabelRecord> records;
  for (size_t i = 0; i < 3096; ++i) {
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064zx", i);
    records.push_back({LabelKind::tx, txid, astral});
  }
  const auto m = wallet->merge_labels(records, false);
  // Whole labels are taken until the next would pass the bound, so the count is the quotient
  // rounded down.
  EXPECT_EQ(m.imported, MAX_LABEL_BYTES / label_file_bytes(TXID, astral));
  EXPECT_EQ(m.imported + m.refused, records.size());
  wallet->save(path("w.zutw"), "password123");
  // The bound covers refs and labels only; the extra 1 MiB leaves room for the rest of the file,
  // such as the member names around each label.
  EXPECT_LT(fs::file_size(path("w.zutw")), MAX_LABEL_BYTES + (1u << 20));
}

}  // namespace
