// Payment links: a table of links read on each network, and links written and read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/crypto/uri.h"

using namespace zut;

namespace {

// One key feeds the legacy and SegWit addresses of both networks, so a mainnet address and its
// devnet twin differ only through the network parameters. That makes a refusal in the tables a
// matter of network, not of a different key.
const Bytes PUBKEY = from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

struct Addresses {
  std::string legacy, segwit, pq;
  // Builds the three kinds of address for one network from fixed inputs. The post-quantum one
  // takes 1312 bytes of value 7 in place of a real key, as nothing here signs with it.
  explicit Addresses(const NetworkParams& n)
      : legacy(pubkey_to_p2pkh_address(PUBKEY, n)),
        segwit(pubkey_to_p2wpkh_address(PUBKEY, n)),
        pq(pubkey_to_pq_address(Bytes(1312, 7), n)) {}
};

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold. Use it on Bech32 addresses only: a legacy address is case-sensitive and
// would become a different text.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One row of a table. Rows that expect a result leave the reason empty; a refusal row should fill
// it, since an empty reason is found in any text and would check nothing beyond the prefix.
struct Case {
  std::string name;
  std::string link;
  std::optional<PaymentUri> want;  // absent: refused
  std::string reason = {};         // part of the refusal's text
};

// Reads each link on the given network and compares either all four members or the refusal's text.
// An exception other than InvalidValue is not caught here and fails the whole test.
void run(const std::vector<Case>& cases, const NetworkParams& network) {
  for (const Case& c : cases) {
    // The link is cut to 120 characters so that the 100 KB row does not flood a failure report.
    SCOPED_TRACE(c.name + ": " + c.link.substr(0, 120));
    if (c.want) {
      PaymentUri got;
      // A failure here returns from the function, so the later rows of this table are not run. The
      // EXPECT checks below let the table go on.
      ASSERT_NO_THROW(got = parse_payment_uri(c.link, network));
      EXPECT_EQ(got.address, c.want->address);
      EXPECT_EQ(got.amount, c.want->amount);
      EXPECT_EQ(got.label, c.want->label);
      EXPECT_EQ(got.message, c.want->message);
    } else {
      try {
        parse_payment_uri(c.link, network);
        // Reached only if the parser returned, that is, took a link it had to refuse.
        ADD_FAILURE() << "read";
      } catch (const InvalidValue& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        // With a start position of 0, rfind can match only at the very beginning, so this checks
        // that the text starts with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("Payment link: ", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace

TEST(PaymentUri, ReadsAndRefuses) {
  const Addresses m(ZUT_MAINNET), d(ZUT_DEVNET);
  const std::string a = m.legacy;
  // The defaults mean "not in the link", which is distinct from empty: "?label=" must give a label
  // that is present and empty, while a bare address must give none.
  auto pay = [](std::string address, std::optional<int64_t> amount = {}, std::optional<std::string> label = {},
                std::optional<std::string> message = {}) {
    return std::optional<PaymentUri>(PaymentUri{std::move(address), amount, std::move(label), std::move(message)});
  };
  const std::string huge_label(100 * 1024, 'x');
  // Amounts are compared in the smallest unit: 1.23456789 must read as exactly 123456789. The
  // bounds are tested from both sides: 21000000 is taken, one unit more is refused, and a number
  // too big for int64 must get the same refusal rather than wrap around.
  run(
      {
          {"bare address", "zut:" + a, pay(a)},
          {"scheme in any case", "ZuT:" + a + "?amount=1", pay(a, COIN)},
          {"SegWit in upper case, as in a QR code", "ZUT:" + upper(m.segwit) + "?amount=0.5", pay(m.segwit, COIN / 2)},
          {"post-quantum", "zut:" + m.pq, pay(m.pq)},
          {"all members", "zut:" + a + "?amount=1.23456789&label=Caf%C3%A9%20%26%20Co&message=Order%2042",
           pay(a, 123456789, "Café & Co", "Order 42")},
          {"plus stays a plus", "zut:" + a + "?label=a+b", pay(a, {}, "a+b")},
          {"markup is text", "zut:" + a + "?label=%3Cb%3Ebold%3C%2Fb%3E", pay(a, {}, "<b>bold</b>")},
          {"empty label", "zut:" + a + "?label=", pay(a, {}, "")},
          {"unknown parameters ignored", "zut:" + a + "?foo=bar&amount=2&x&&=y", pay(a, 2 * COIN)},
          {"whole supply", "zut:" + a + "?amount=21000000", pay(a, MAX_MONEY)},
          {"amount twice", "zut:" + a + "?amount=1&amount=2", std::nullopt, "amount is given twice"},
          {"label twice", "zut:" + a + "?label=x&label=y", std::nullopt, "label is given twice"},
          {"exponent", "zut:" + a + "?amount=1e3", std::nullopt, "at most 8 decimals"},
          {"plus sign", "zut:" + a + "?amount=+1", std::nullopt, "at most 8 decimals"},
          {"minus sign", "zut:" + a + "?amount=-1", std::nullopt, "at most 8 decimals"},
          {"9 decimals", "zut:" + a + "?amount=0.000000001", std::nullopt, "at most 8 decimals"},
          {"comma", "zut:" + a + "?amount=1,5", std::nullopt, "at most 8 decimals"},
          {"empty amount", "zut:" + a + "?amount=", std::nullopt, "at most 8 decimals"},
          {"zero", "zut:" + a + "?amount=0.0", std::nullopt, "above 0"},
          {"above the supply", "zut:" + a + "?amount=21000000.00000001", std::nullopt, "above the supply"},
          {"past int64", "zut:" + a + "?amount=99999999999999999999", std::nullopt, "above the supply"},
          {"not UTF-8", "zut:" + a + "?label=%C3%28", std::nullopt, "label is not UTF-8"},
          {"overlong UTF-8", "zut:" + a + "?message=%C0%AF", std::nullopt, "message is not UTF-8"},
          {"surrogate", "zut:" + a + "?message=%ED%A0%80", std::nullopt, "message is not UTF-8"},
          {"cut short UTF-8", "zut:" + a + "?label=%E2%82", std::nullopt, "label is not UTF-8"},
          {"broken percent", "zut:" + a + "?label=50%", std::nullopt, "broken percent-encoding"},
          {"bad hex percent", "zut:" + a + "?label=%zz", std::nullopt, "broken percent-encoding"},
          {"req- refused", "zut:" + a + "?req-somethingnew=1", std::nullopt, "requires \"req-somethingnew\""},
          {"req- refused after known ones", "zut:" + a + "?amount=1&req-x", std::nullopt, "requires \"req-x\""},
          {"100 KB link", "zut:" + a + "?label=" + huge_label, std::nullopt, "longer than 4096 characters"},
          {"another scheme", "bitcoin:" + a, std::nullopt, "does not begin with zut:"},
          {"no address", "zut:?amount=1", std::nullopt, "names no address"},
          {"slashes", "zut://" + a, std::nullopt, "Unknown address format"},
          {"garbage address", "zut:hello", std::nullopt, "Unknown address format: hello"},
          {"devnet legacy on mainnet", "zut:" + d.legacy, std::nullopt, "is for devnet, not for mainnet"},
          {"devnet SegWit on mainnet", "zut:" + d.segwit, std::nullopt, "is for devnet, not for mainnet"},
      },
      ZUT_MAINNET);
  // The program's --devnet: its own prefixes, and the main network's addresses refused by name.
  run(
      {
          {"devnet SegWit", "zut:" + d.segwit + "?amount=3", pay(d.segwit, 3 * COIN)},
          {"devnet PQ in upper case", "ZUT:" + upper(d.pq), pay(d.pq)},
          {"mainnet legacy on devnet", "zut:" + m.legacy, std::nullopt, "is for mainnet, not for devnet"},
          {"mainnet PQ on devnet", "zut:" + m.pq, std::nullopt, "is for mainnet, not for devnet"},
      },
      ZUT_DEVNET);
}

TEST(PaymentUri, WrittenLinksReadBack) {
  const Addresses m(ZUT_MAINNET);
  // The texts hold the characters that would break a link if written raw: "&", "=", "?", "%",
  // spaces and a line break.
  const PaymentUri full{m.segwit, 150000000, "Café <b> & 100%", "line one\nline two ?&="};
  const std::string link = make_payment_uri(full);
  // The exact text is pinned, not just the round trip: 150000000 is written as 1.5 without
  // trailing zeros, and a space becomes %20, as the reader keeps a plus as a plus.
  EXPECT_EQ(link,
            "zut:" + m.segwit +
                "?amount=1.5&label=Caf%C3%A9%20%3Cb%3E%20%26%20100%25&message=line%20one%0Aline%20two%20%3F%26%3D");
  // The upper-case form must give back the address in its original lower case, and the label and
  // message with their case untouched.
  for (const std::string& text : {link, make_payment_uri(full, true)}) {
    SCOPED_TRACE(text);
    const PaymentUri back = parse_payment_uri(text);
    EXPECT_EQ(back.address, full.address);
    EXPECT_EQ(back.amount, full.amount);
    EXPECT_EQ(back.label, full.label);
    EXPECT_EQ(back.message, full.message);
  }
  // For a QR code: scheme and Bech32 address in upper case, a legacy address as it is.
  EXPECT_EQ(make_payment_uri({m.pq, COIN, {}, {}}, true), "ZUT:" + upper(m.pq) + "?amount=1");
  // The smallest amount, 1 unit, is written with all eight decimals and no exponent, which the
  // reader would refuse.
  EXPECT_EQ(make_payment_uri({m.legacy, 1, {}, {}}, true), "ZUT:" + m.legacy + "?amount=0.00000001");
  EXPECT_EQ(make_payment_uri({m.legacy, {}, {}, {}}), "zut:" + m.legacy);
}

// Percent-encoding takes a text up to three times its UTF-8 length, so a label the reader took
// can make a link the reader would refuse: the writer refuses it instead, and every link it
// does write reads back.
TEST(PaymentUri, EveryWrittenLinkReadsBackUpToTheLimit) {
  const Addresses m(ZUT_MAINNET);
  // The written size is three characters for each encoded UTF-8 byte: "é" has two bytes and takes
  // 6, "😀" has four and takes 12, while "x" stays as it is and takes 1.
  struct Char {
    std::string text;
    size_t written;  // characters in the link
  };
  const std::vector<Char> chars = {{"x", 1}, {" ", 3}, {"é", 6}, {"€", 9}, {"😀", 12}};
  for (const Char& ch : chars) {
    for (bool in_label : {true, false}) {
      SCOPED_TRACE(ch.text + (in_label ? " in the label" : " in the message"));
      const size_t head = ("zut:" + m.segwit + (in_label ? "?label=" : "?message=")).size();
      size_t longest = 0;
      // Text grows by one character a round until the writer refuses. Each character adds at least
      // 1 to the link, so the refusal is due before n runs out.
      for (size_t n = 0; n <= MAX_URI_LENGTH; ++n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += ch.text;
        PaymentUri uri{m.segwit, {}, {}, {}};
        (in_label ? uri.label : uri.message) = text;
        const size_t length = head + n * ch.written;
        // The reader is inside the try as well: if it refused a link the writer had made, the
        // length check in the handler would fail, because that link is within the limit.
        try {
          const std::string link = make_payment_uri(uri);
          ASSERT_EQ(link.size(), length);
          const PaymentUri back = parse_payment_uri(link);
          ASSERT_EQ(in_label ? back.label : back.message, text);
          longest = n;
        } catch (const InvalidValue& e) {
          ASSERT_GT(length, MAX_URI_LENGTH) << e.what();
          ASSERT_EQ(std::string(e.what()), "Payment link: the label and message are too long: the link would be " +
                                               std::to_string(length) + " characters, at most 4096");
          // A longer text can only make a longer link, so there is nothing more to learn after the
          // first refusal.
          break;
        }
      }
      // Integer division gives the last count that fits. With a head of 60 and 12 per character,
      // (4096 - 60) / 12 = 336 makes a link of 4092, and one more would make 4104. This also fails
      // if no refusal came at the right place.
      EXPECT_EQ(longest, (MAX_URI_LENGTH - head) / ch.written);
    }
  }
  // A link read with its text unencoded is refused when written back, not written too long.
  std::string raw = "zut:" + m.legacy + "?label=";
  while (raw.size() + 2 <= MAX_URI_LENGTH) raw += "é";
  // Each raw "é" takes 2 bytes here but 6 characters once encoded, so a link that just fits when
  // read grows to nearly three times the limit when written, in either form.
  const PaymentUri read = parse_payment_uri(raw);
  EXPECT_THROW(make_payment_uri(read), InvalidValue);
  EXPECT_THROW(make_payment_uri(read, true), InvalidValue);
}
