// The socket-free protocol code, driven with strings.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "core/common.h"
#include "core/network.h"
#include "core/network/protocol.h"

using namespace zut;
using namespace zut::proto;

TEST(Protocol, RequestLineIsByteExact) {
  // The whole line is compared, including the space after each colon and comma, the order of
  // members and the closing newline that ends a request.
  EXPECT_EQ(write_request(1, "server.version", Json::array({"ZUT-Wallet/3.3", "1.4"})),
            "{\"id\": 1, \"method\": \"server.version\", \"params\": [\"ZUT-Wallet/3.3\", \"1.4\"]}\n");
  EXPECT_EQ(write_request(7, "server.ping", Json::array()),
            "{\"id\": 7, \"method\": \"server.ping\", \"params\": []}\n");
  EXPECT_EQ(write_request(3, "blockchain.transaction.get", Json::array({"ab", true})),
            "{\"id\": 3, \"method\": \"blockchain.transaction.get\", \"params\": [\"ab\", true]}\n");
  // The largest unsigned 64-bit number must come out digit for digit; passing through a double or
  // a signed type would change it.
  EXPECT_EQ(write_request(4, "m", Json::array({-5, 18446744073709551615ULL, nullptr, Json::object({{"k", 1}})})),
            "{\"id\": 4, \"method\": \"m\", \"params\": [-5, 18446744073709551615, null, {\"k\": 1}]}\n");
}

TEST(Protocol, RequestLineIsPureAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9", "\"caf\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},  // outside the BMP: a surrogate pair
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x7f", 2), "\"\\u0001\\u007f\""},
      {"\xff", "\"\\ufffd\""},  // not UTF-8: replaced rather than sent as garbage
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    write_json(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// A string on its own is rendered bare, but inside a list or object it is quoted and escaped, so
// "it's" becomes 'it\'s'. Printable non-ASCII letters stay as they are, while control characters
// and U+2028 are escaped. The words null, true and false keep their JSON spelling.
TEST(Protocol, TextRendering) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("plain text")", "plain text"},
      {R"("two\nlines")", "two\nlines"},  // a bare string is its characters
      {"42", "42"},
      {"-7", "-7"},
      {R"(["S", "1.4"])", "['S', '1.4']"},
      {R"({"code": 1, "message": "M"})", "{'code': 1, 'message': 'M'}"},
      {R"({"b": [1, {"c": "it's"}], "a": null})", R"({'b': [1, {'c': 'it\'s'}], 'a': null})"},
      {R"(["a\nb", "back\\slash", "t\tab"])", R"(['a\nb', 'back\\slash', 't\tab'])"},
      {R"(["\u0001", "\u2028", "caf\u00e9"])", "['\\x01', '\\u2028', 'caf\xc3\xa9']"},
      {"[true, false, 1.5]", "[true, false, 1.5]"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render_value(Json::parse(c.json)), c.text);
  }
}

TEST(Protocol, ErrorMemberIsSetTable) {
  // Zero and empty values count as unset, so a reply that carries an empty error object is still a
  // success. A container with anything in it is set, even if it holds only a zero, as in [0].
  for (const char* unset : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(is_set(Json::parse(unset))) << unset;
  for (const char* set : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"code\": 0}"})
    EXPECT_TRUE(is_set(Json::parse(set))) << set;
}

// Three outcomes are kept apart: an empty optional for a line to ignore, a value for a message,
// and an exception for a line that ends the connection.
TEST(Protocol, ParseLineSkipsOrFails) {
  // Skipped: blank and non-JSON lines.
  for (const char* skip : {"", "   \t\r", "not json", "{\"id\": 1,", "{} {}", "[1,]"})
    EXPECT_FALSE(parse_line(skip)) << skip;
  // Accepted, with white space trimmed.
  auto msg = parse_line("  {\"id\": 2, \"result\": \"caf\xc3\xa9\"}\r");
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["result"], "caf\xc3\xa9");
  // Failures that end the connection: a value that is not an object, bytes that are not UTF-8.
  for (const char* fail :
       {"[1, 2]", "42", "\"text\"", "null", "{\"a\": \"\xff\"}", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // The byte sequences are an overlong form of "/", a lone surrogate (U+D800) and a code point
    // above U+10FFFF. None of them is JSON either, yet they throw instead of being skipped, so the
    // encoding is checked before the syntax.
    SCOPED_TRACE(fail);
    EXPECT_THROW(parse_line(fail), InvalidValue);
  }
  try {
    (void)parse_line("{\"x\": 1}\xfe");
    FAIL();
  } catch (const InvalidValue& e) {
    // The position counts from zero: the object takes bytes 0 to 7, so the stray byte is at 8.
    EXPECT_STREQ(e.what(), "line is not valid UTF-8: byte 0xfe at position 8");
  }
}

TEST(Protocol, DeepNestingIsRefusedWithoutRecursion) {
  // A parser that calls itself for each level could exhaust the stack at this depth. Arrays and
  // objects are tried separately.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_line(deep), InvalidValue);
  std::string deep_obj;
  for (int i = 0; i < 100000; ++i) deep_obj += "{\"a\":";
  deep_obj += "1" + std::string(100000, '}');
  EXPECT_THROW(parse_line(deep_obj), InvalidValue);
  // Unterminated deep nesting is just not JSON... but still deeper than allowed.
  EXPECT_THROW(parse_line(std::string(100000, '[')), InvalidValue);
  // At the limit it parses.
  std::string ok = "{\"r\":" + std::string(MAX_DEPTH - 1, '[') + std::string(MAX_DEPTH - 1, ']') + "}";
  // The outer object counts as one level, so it and MAX_DEPTH - 1 arrays reach the limit exactly;
  // the next string has one array more.
  EXPECT_TRUE(parse_line(ok));
  std::string over = "{\"r\":" + std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']') + "}";
  EXPECT_THROW(parse_line(over), InvalidValue);
}

TEST(Protocol, ObjectsKeepOrderAndTheLastOfRepeatedKeys) {
  auto m = parse_line(R"({"z": 1, "a": 2, "z": 3})");
  ASSERT_TRUE(m);
  // The repeated key takes the last value but keeps the place of its first appearance, so z still
  // comes before a.
  EXPECT_EQ(m->dump(), R"({"z":3,"a":2})");
  // Past the size where members are indexed, too.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The loop leaves a comma after k39, so this member completes the object. It repeats k5, which
  // is why 41 members written give a size of 40.
  big += "\"k5\": \"again\"}";
  m = parse_line(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 40u);
  EXPECT_EQ((*m)["k5"], "again");
  EXPECT_EQ(m->begin().key(), "k0");
}

TEST(Protocol, HugeObjectParsesInLinearTime) {
  // ordered_json's own insertion is quadratic; 200,000 members would take minutes with it.
  std::string big = "{\"id\": 1, \"result\": {";
  // Keys of 40 characters: members this small and many would be refused for their memory.
  char key[48];
  for (int i = 0; i < 200000; ++i) {
    // Zero padding makes each key distinct and 40 characters long; with the terminator that is 41
    // bytes, within the buffer.
    std::snprintf(key, sizeof key, "%040d", i);
    big += (i ? ",\"" : "\"") + std::string(key) + "\":0";
  }
  big += "}}";
  // The processor time of this thread, not the clock: a busy machine stretches the wall time
  // however long it likes, but not the work done. A linear parse takes well under a second.
  auto cpu_seconds = [] {
    timespec ts{};
    // Counts only the calling thread, which is enough because parse_line is called directly on it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  const double t0 = cpu_seconds();
  auto m = parse_line(big);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["result"].size(), 200000u);
  // A wide margin: it is there to catch quadratic growth, not to measure speed.
  EXPECT_LT(cpu_seconds() - t0, 10.0);
}

namespace {
// Feeds `data` to the framer in pieces of `step` bytes; returns the lines (or "!" + error).
std::vector<std::string> frame(LineFramer& f, const std::string& data, size_t step) {
  std::vector<std::string> out;
  size_t pos = 0;
  try {
    // Complete lines are drained before more room is requested, and the end of the data is tested
    // after draining, so lines finished by the last piece are still returned.
    for (;;) {
      while (auto line = f.next()) out.emplace_back(*line);
      if (pos >= data.size()) break;
      auto buf = f.prepare();
      // The framer may offer less room than `step`, so the smallest of the three wins. It has to
      // offer at least one byte, or this loop would not advance.
      size_t n = std::min({buf.size(), step, data.size() - pos});
      std::copy_n(data.data() + pos, n, buf.data());
      f.commit(n);
      pos += n;
    }
  } catch (const InvalidValue& e) {
    // Lines delivered before the error stay in the result, so a test can see that they came out
    // first.
    out.push_back(std::string("!") + e.what());
  }
  return out;
}
}  // namespace

TEST(Protocol, LineFramerBoundary) {
  // The same results must hold however the stream is cut, from one byte at a time to everything at
  // once.
  for (size_t step : {1, 3, 64, 100000}) {
    SCOPED_TRACE(step);
    LineFramer f(8);
    // Eight bytes is exactly the limit and passes: the newline is not counted. The empty line is
    // delivered as well, not swallowed.
    EXPECT_EQ(frame(f, "ab\n\n12345678\nxy", step), (std::vector<std::string>{"ab", "", "12345678"}));
    EXPECT_EQ(f.rest(), "xy");  // what end of stream delivers as the last line
    LineFramer g(8);
    EXPECT_EQ(frame(g, "ok\n123456789\n", step), (std::vector<std::string>{"ok", "!line longer than 8 bytes"}));
    LineFramer h(8);
    // Nine bytes without a newline are already too long, so the framer refuses them without
    // waiting for the line to end.
    EXPECT_EQ(frame(h, "123456789", step), (std::vector<std::string>{"!line longer than 8 bytes"}));
  }
}

TEST(Protocol, LineFramerNeverHoldsMoreThanTheLimit) {
  LineFramer f(1000);
  std::string data(5000, 'x');
  size_t pos = 0;
  try {
    for (;;) {
      ASSERT_FALSE(f.next());
      auto buf = f.prepare();
      // Measures from the first held byte to the end of the room offered: at most the 1000 bytes
      // of a line and one for its newline.
      EXPECT_LE(buf.data() + buf.size() - f.rest().data(), 1001);
      size_t n = std::min(buf.size(), data.size() - pos);
      f.commit(n);
      pos += n;
    }
  } catch (const InvalidValue&) {
  }
  // A thousand bytes could still be a full line awaiting its newline; the next byte makes it too
  // long, so the error comes there and not after all 5000.
  EXPECT_EQ(pos, 1001u);
}

TEST(Protocol, DispatcherMatchesByIdInAnyOrder) {
  Dispatcher d;
  std::vector<std::string> done;
  auto record = [&](uint64_t id) {
    // The id is captured by value because the callback runs after `record` has returned. The text
    // shows an error first, then a result, then "none" for a reply with neither.
    d.add(id, [&, id](Reply r) {
      done.push_back(std::to_string(id) + ":" + (r.error ? "E " + *r.error : r.result ? r.result->dump() : "none"));
    });
  };
  for (uint64_t id = 1; id <= 8; ++id) record(id);
  const char* replies[] = {
      R"({"id": 3, "result": "c"})",
      R"({"id": 1, "result": [1], "error": null})",
      R"({"id": 2, "result": 5, "error": {}})",
      R"({"id": 4, "error": {"code": 1, "message": "M"}, "result": 9})",
      R"({"id": 5})",
      R"({"id": 6, "error": "boom"})",
      R"({"id": 7.0, "result": true})",
      R"({"id": "8", "result": 1})",      // a text id matches nothing
      R"({"id": 99, "result": 1})",       // never used
      R"({"id": 3, "result": "again"})",  // already answered
  };
  for (const char* r : replies) d.dispatch(Json::parse(r));
  // The order is that of the replies, not of the requests. Id 2 has an empty error and so gives
  // its result, id 4 has a real error that hides its result, and 7.0 matches 7. The second reply
  // to id 3 leaves no trace, because an answered request is removed.
  EXPECT_EQ(done, (std::vector<std::string>{"3:\"c\"", "1:[1]", "2:5", "4:E {'code': 1, 'message': 'M'}", "5:none",
                                            "6:E boom", "7:true"}));
  EXPECT_TRUE(d.contains(8));
  // Only id 8 still waits, since the text "8" did not match the number.
  EXPECT_EQ(d.size(), 1u);
}

TEST(Protocol, DispatcherNotifications) {
  Dispatcher d;
  std::vector<std::string> seen;
  d.on_header = [&](const Json& h) { seen.push_back("h " + h.dump()); };
  d.on_address = [&](const Json& sh, const Json& st) { seen.push_back("a " + sh.dump() + " " + st.dump()); };
  const char* msgs[] = {
      R"({"method": "blockchain.headers.subscribe", "params": [{"height": 5}]})",
      R"({"method": "blockchain.headers.subscribe", "params": []})",
      R"({"method": "blockchain.headers.subscribe"})",
      R"({"method": "blockchain.headers.subscribe", "params": {"height": 6}})",
      R"({"method": "blockchain.scripthash.subscribe", "params": ["ab", "cd"]})",
      R"({"method": "blockchain.scripthash.subscribe", "params": ["ab", null, 1]})",
      R"({"method": "blockchain.scripthash.subscribe", "params": ["ab"]})",
      R"({"method": 5, "params": ["x"]})",
      R"({"method": "other", "params": ["x", "y"]})",
      R"({"id": 12, "method": "blockchain.headers.subscribe", "params": [7]})",  // unknown id: a notification
  };
  for (const char* m : msgs) d.dispatch(Json::parse(m));
  // Four of the ten messages get through. The params must be a list that is long enough: one entry
  // for a header, two for an address. Extra entries are ignored, and a null status is passed on as
  // it is.
  EXPECT_EQ(seen, (std::vector<std::string>{"h {\"height\":5}", "a \"ab\" \"cd\"", "a \"ab\" null", "h 7"}));
  Dispatcher quiet;  // no callbacks set: nothing to do, nothing fails
  for (const char* m : msgs) quiet.dispatch(Json::parse(m));
}

TEST(Protocol, BroadcastResultAsTxid) {
  const std::string hex64 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  struct Case {
    // An absent optional means the reply had no result at all, which is different from a JSON
    // value of the wrong type; both give no txid.
    std::optional<Json> result;
    std::optional<std::string> txid;
  };
  // After trimming, exactly 64 hex digits are required, so 63, 65 or a "g" fail. An object is
  // refused even if it holds a valid txid.
  const std::vector<Case> cases = {
      {Json(" " + hex64 + "\n"), hex64},  // trimmed, letter case kept
      {Json(hex64), hex64},
      {Json(hex64.substr(1)), std::nullopt},  // 63 digits
      {Json(hex64 + "0"), std::nullopt},      // 65 digits
      {Json(hex64.substr(1) + "g"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("   "), std::nullopt},
      {Json::object({{"txid", hex64}}), std::nullopt},
      {Json(5), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result ? c.result->dump() : "absent");
    EXPECT_EQ(accepted_txid(c.result), c.txid);
  }
}
