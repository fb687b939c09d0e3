// Memory a 32 MiB reply line takes while it is parsed, measured by replacing the global
// allocator in this binary: live bytes (plus 16 per allocation for malloc's own header) and
// their peak.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/common.h"
#include "core/network.h"
#include "core/network/protocol.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

namespace {

// Checks that parsing a JSON reply stays within a memory bound tied to the length of its line, and
// that a reply too costly to hold ends the client's connection with a stated reason. The replaced
// new and delete operators keep two shared counters, which parse_measured reads around one call of
// the parser. The generators build lines near 32 MiB in different shapes, from tiny values to
// realistic listings, and a table says how each should end. The last test sends such a costly line
// through a fake server to a real client.
constexpr size_t HEADER = 16;  // keeps the size; also stands for malloc's overhead
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Stores the requested size in the first 16 bytes and hands out the address just after them, so
// release can find both the block and its size. Using 16 bytes rather than 8 keeps the alignment
// malloc gives on common 64-bit platforms.
void* allocate(size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + HEADER));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  // fetch_add returns the value before the addition, so the block is added again to get the new
  // total.
  size_t now = g_live.fetch_add(n + HEADER, std::memory_order_relaxed) + n + HEADER;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // Raises the peak without a lock. A failed exchange reloads peak with the current value, so the
  // loop ends once this thread has stored its total or another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p + HEADER;
}

// Takes only pointers made by allocate, since it steps back 16 bytes to read the size. Null
// returns early because deleting a null pointer is allowed.
void release(void* q) {
  if (!q) return;
  char* p = static_cast<char*>(q) - HEADER;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(p) + HEADER, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The plain, array, nothrow and sized forms are replaced together: a block from another allocator
// reaching release would have no size in front of it, and free would get a wrong address.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

using namespace zut;
using namespace zut::test;

namespace {

constexpr size_t LINE = 32 * 1024 * 1024;
const char TX_HASH[] = "9a1f5b0e6c3d2a8b7f4e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a";

// {"jsonrpc": "2.0", "id": ID, "result": [item(0),item(1),...]} of at most `size` bytes.
std::string reply_of(const std::function<std::string(size_t)>& item, const std::string& sep = ",", size_t size = LINE,
                     uint64_t id = 1) {
  std::string out = "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string(id) + ", \"result\": [";
  for (size_t i = 0;; ++i) {
    std::string it = item(i);
    // The 2 reserves room for the closing "]}", and the separator is counted even before the first
    // item. With "{}" items and a size of 1024, the 39-byte opening takes 328 items to reach 1022
    // bytes, and the closing makes it exactly 1024.
    if (out.size() + it.size() + sep.size() + 2 > size) break;
    if (i) out += sep;
    out += it;
  }
  return out + "]}";
}

std::string repeat(const std::string& s) {
  return reply_of([&](size_t) { return s; });
}

std::string unspent(size_t i, bool spaced) {
  std::string c = spaced ? ": " : ":", s = spaced ? ", " : ",";
  return "{\"tx_hash\"" + c + "\"" + TX_HASH + "\"" + s + "\"tx_pos\"" + c + std::to_string(i % 7) + s + "\"height\"" +
         c + std::to_string(800000 + i) + s + "\"value\"" + c + std::to_string(1000 + i * 37) + "}";
}

// For i = 9 this gives height 0 and fee 209; for i = 10, height 700010 and no fee.
std::string history(size_t i, bool spaced) {
  std::string c = spaced ? ": " : ":", s = spaced ? ", " : ",";
  std::string out = "{\"tx_hash\"" + c + "\"" + TX_HASH + "\"" + s + "\"height\"" + c;
  // Every tenth is in the mempool, with its fee.
  if (i % 10 == 9) return out + "0" + s + "\"fee\"" + c + std::to_string(200 + i % 1000) + "}";
  return out + std::to_string(700000 + i) + "}";
}

// Either is for shapes where parsing and refusing are both acceptable; the memory bound is still
// checked for them.
enum class Expect { Ok, Refused, Either };

struct Outcome {
  bool ok = false;
  std::string error;
  size_t peak = 0;  // above the live bytes at the call
};

Outcome parse_measured(const std::string& line) {
  Outcome o;
  // The line is already allocated and so is part of base; only what the parser adds is measured.
  // Resetting the peak to base also means the subtraction below cannot go under zero.
  size_t base = g_live.load();
  g_peak.store(base);
  try {
    auto msg = proto::parse_line(line);
    o.ok = msg.has_value();
  } catch (const InvalidValue& e) {
    o.error = e.what();
  }
  o.peak = g_peak.load() - base;
  return o;
}

TEST(ReplyMemory, NoLineTakesMoreThanItsShareWhileParsed) {
  struct Case {
    const char* name;
    // A function rather than a string, so that each large line is built when its case runs and
    // freed before the next one.
    std::function<std::string()> line;
    Expect expect;
  };
  std::vector<Case> cases = {
      {"empty objects", [] { return repeat("{}"); }, Expect::Refused},
      {"empty arrays", [] { return repeat("[]"); }, Expect::Refused},
      {"ones", [] { return repeat("1"); }, Expect::Either},
      {"nulls", [] { return repeat("null"); }, Expect::Either},
      {"empty strings", [] { return repeat("\"\""); }, Expect::Either},
      {"strings of 16 to 40 characters",
       [] { return reply_of([](size_t i) { return "\"" + std::string(16 + i % 25, 'a' + i % 26) + "\""; }); },
       Expect::Either},
      {"object of many keys",
       [] {
         std::string out = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {";
         // The 64 spare bytes hold the last entry, which may start just below the limit, and the
         // closing braces.
         for (size_t i = 0; out.size() < LINE - 64; ++i)
           out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
         return out + "}}";
       },
       Expect::Either},
      {"objects holding an empty object", [] { return repeat("{\"a\":{}}"); }, Expect::Either},
      {"floats", [] { return repeat("1.5"); }, Expect::Either},
      {"one long string", [] { return "{\"id\": 1, \"result\": \"" + std::string(LINE - 32, 'x') + "\"}"; },
       Expect::Ok},
      {"one long key", [] { return "{\"id\": 1, \"result\": {\"" + std::string(LINE - 40, 'k') + "\": 1}}"; },
       Expect::Either},
      {"one long number", [] { return "{\"id\": 1, \"result\": 0." + std::string(LINE - 40, '0') + "1}"; },
       Expect::Either},
      {"one long escaped string",
       [] {
         // Each escape is six characters in the line but a single letter once decoded.
         std::string out = "{\"id\": 1, \"result\": \"";
         while (out.size() < LINE - 16) out += "\\u0041";
         return out + "\"}";
       },
       Expect::Either},
      {"listunspent", [] { return reply_of([](size_t i) { return unspent(i, false); }); }, Expect::Ok},
      {"listunspent, spaced", [] { return reply_of([](size_t i) { return unspent(i, true); }, ", "); }, Expect::Ok},
      {"history", [] { return reply_of([](size_t i) { return history(i, false); }); }, Expect::Ok},
      {"history, spaced", [] { return reply_of([](size_t i) { return history(i, true); }, ", "); }, Expect::Ok},
      {"mempool",
       [] {
         return reply_of(
             [](size_t) { return std::string("{\"tx_hash\":\"") + TX_HASH + "\",\"height\":0,\"fee\":226}"; });
       },
       Expect::Ok},
      {"listunspent of small numbers",
       [] {
         return reply_of([](size_t) {
           return std::string("{\"tx_hash\":\"") + TX_HASH + "\",\"tx_pos\":0,\"height\":1,\"value\":546}";
         });
       },
       Expect::Ok},
      {"short reply of tiny values", [] { return reply_of([](size_t) { return "{}"; }, ",", 1024); }, Expect::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line();
    ASSERT_LE(line.size(), LINE);
    Outcome o = parse_measured(line);
    // The bound holds for refused lines too, so a refusal must come before the memory is spent.
    // The fixed allowance matters for short lines: the 1024-byte reply of empty objects must
    // parse, while the 32 MiB one is refused.
    EXPECT_LE(o.peak, proto::MEMORY_FACTOR * line.size() + proto::MEMORY_ALLOWANCE)
        << o.peak << " bytes for a line of " << line.size();
    if (c.expect == Expect::Ok) {
      EXPECT_TRUE(o.ok) << o.error;
    } else if (c.expect == Expect::Refused) {
      // The whole message is compared, so the 8 written here has to change along with the parser's
      // wording.
      EXPECT_EQ(o.error, "JSON text of " + std::to_string(line.size()) +
                             " bytes would take more than 8 times its size in memory");
    } else {
      EXPECT_TRUE(o.ok || !o.error.empty());  // parsed, or refused with a reason
    }
    std::printf("%-32s %10zu bytes, peak %5.2f times: %s\n", c.name, line.size(),
                static_cast<double>(o.peak) / static_cast<double>(line.size()), o.ok ? "parsed" : "refused");
  }
}

// Through the client: the connection ends with the reason, the request fails, nothing crashes.
TEST(ReplyMemory, ClientEndsTheConnectionOnACostlyReply) {
  asio::io_context io;
  FakeElectrumServer server;
  size_t length = 0;
  // The reply repeats the request's own id and fills the client's stream limit before the newline.
  // Its length is kept because the expected reason names it.
  server.on("costly", FakeReply::bytes([&length](const Json& req) {
              std::string line = reply_of([](size_t) { return "{}"; }, ",", ElectrumClient::STREAM_LIMIT,
                                          req["id"].get<uint64_t>());
              length = line.size();
              return line + "\n";
            }));
  auto c = std::make_shared<ElectrumClient>(io.get_executor(), "127.0.0.1", server.port());
  c->timers = fast_timers();
  // 32 MiB may take seconds to arrive on a loaded machine: the connection waits for it, while the
  // request, which never gets its reply, gives up on its own short limit.
  c->timers.silence = 60s;
  c->timers.request = timeout_timers().request;
  std::vector<std::string> reasons;
  // Captures a raw pointer, since a shared one stored in the client's own callback would keep the
  // client alive forever.
  c->on_disconnected = [&reasons, raw = c.get()] { reasons.push_back(raw->last_disconnect_reason); };
  ASSERT_TRUE(run(io, c->connect()));
  std::string failure;
  try {
    run(io, c->send("costly"), 120s);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_NE(failure, "");
  // The request can give up well before the line has arrived and been parsed, so the disconnect is
  // awaited separately.
  EXPECT_TRUE(run(io, eventually([&] { return !reasons.empty(); }, 120s), 150s)) << "no disconnect report";
  // Exactly one report is expected, and the assertion stops the test before reasons[0] is read
  // from an empty list.
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "InvalidValue: JSON text of " + std::to_string(length) +
                            " bytes would take more than 8 times its size in memory");
  EXPECT_FALSE(c->connected());
}

}  // namespace
