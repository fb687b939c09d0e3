// ElectrumClient and NetworkManager against the fake Electrum server on 127.0.0.1, with the
// long timers scaled down (tests/support/loop.h).
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/crypto.h"
#include "core/network.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

using namespace zut;
using namespace zut::test;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// Shared ground of the tests below: one event loop and one fake server for each test. Work on `io`
// moves forward just while a `run` call drives it, so a test that wants pings, time-outs or
// callbacks to happen has to run something on the loop, even if it is a plain sleep. Keep `io` as
// the first member: it is then destroyed last, after what was built on it.
struct Net : ::testing::Test {
  asio::io_context io;
  FakeElectrumServer server;

  // Port 0 stands for the fixture's own server; a test passes another port to aim the client
  // elsewhere. The short timers are set before anything connects, and tests that need other limits
  // overwrite them between this call and `connect()`.
  std::shared_ptr<ElectrumClient> make_client(uint16_t port = 0) {
    auto c = std::make_shared<ElectrumClient>(io.get_executor(), "127.0.0.1", port ? port : server.port());
    c->timers = fast_timers();
    return c;
  }

  // A connected client whose disconnect reasons are collected in `reasons`.
  std::shared_ptr<ElectrumClient> connected(std::vector<std::string>& reasons, NetTimers timers = fast_timers()) {
    auto c = make_client();
    c->timers = timers;
    // The callback holds a raw pointer because a captured `shared_ptr` to the client, stored
    // inside that same client, would keep it alive for ever. `reasons` is held by reference, so
    // callers declare the vector before the client.
    c->on_disconnected = [&reasons, raw = c.get()] { reasons.push_back(raw->last_disconnect_reason); };
    // EXPECT and not ASSERT: the ASSERT macros leave with a bare `return`, which a function that
    // returns a value cannot have.
    EXPECT_TRUE(run(io, c->connect()));
    return c;
  }

  // Waits on the loop until the client has reported `n` ends.
  void wait_reports(std::vector<std::string>& reasons, size_t n = 1, std::chrono::milliseconds limit = 120s) {
    // The outer limit is 30 s longer than the inner one, so the wait gives up first and yields
    // false: by default 120 s inside and 150 s outside.
    EXPECT_TRUE(run(io, eventually([&] { return reasons.size() >= n; }, limit), limit + 30s)) << "no disconnect report";
  }

  // One snapshot of the recorded lines serves both the bounds check and the read. A line that has
  // not arrived reads as an empty string, so the caller's comparison fails with a readable message
  // and no access goes out of range.
  std::string line_of(size_t i) {
    auto l = server.lines();
    return i < l.size() ? l[i] : "";
  }
};

// Runs the request and turns its outcome into one string, kind and text together, such as
// "TimeoutError: Timeout for late", so a test compares both at once. A result is thrown away and
// gives "no failure"; something thrown that does not derive from `std::exception` passes through.
template <class T>
std::string failure_of(asio::io_context& io, asio::awaitable<T> a) {
  try {
    run(io, std::move(a));
  } catch (const std::exception& e) {
    return failure_kind(e) + ": " + e.what();
  }
  return "no failure";
}

}  // namespace

TEST_F(Net, HandshakeIsTheFirstLineAndIdsFollowInOrder) {
  Json version;
  auto c = make_client();
  c->timers.ping = 1h;  // no keep-alive line between the numbered requests, however slow they are
  // Set before `connect()`, because the callback runs during the handshake and `version` is read
  // as soon as `connect()` has returned.
  c->on_connected = [&](const Json& v) { version = v; };
  EXPECT_FALSE(c->connected());
  ASSERT_TRUE(run(io, c->connect()));
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(proto::render_value(version), "['FakeElectrum 1.0', '1.4']");
  EXPECT_EQ(line_of(0), R"({"id": 1, "method": "server.version", "params": ["ZUT-Wallet/3.3", "1.4"]})");

  // The twelve wrappers, each one request with the next id.
  using Call = std::function<asio::awaitable<std::optional<Json>>()>;
  // Each entry pairs a call with the tail of its expected line, from the method name to the end of
  // the params. There are thirteen entries for twelve wrappers, since `get_transaction` stands
  // here with and without its second argument. The order of the table is the order of the ids.
  std::vector<std::pair<Call, std::string>> calls = {
      {[&] { return c->get_server_info(); }, R"("server.features", "params": [])"},
      {[&] { return c->get_block_header(5); }, R"("blockchain.block.header", "params": [5])"},
      {[&] { return c->get_block_headers(10, 2016); }, R"("blockchain.block.headers", "params": [10, 2016])"},
      {[&] { return c->subscribe_headers(); }, R"("blockchain.headers.subscribe", "params": [])"},
      {[&] { return c->subscribe_address("ab"); }, R"("blockchain.scripthash.subscribe", "params": ["ab"])"},
      {[&] { return c->get_address_history("ab"); }, R"("blockchain.scripthash.get_history", "params": ["ab"])"},
      {[&] { return c->get_address_balance("ab"); }, R"("blockchain.scripthash.get_balance", "params": ["ab"])"},
      {[&] { return c->get_address_utxos("ab"); }, R"("blockchain.scripthash.listunspent", "params": ["ab"])"},
      {[&] { return c->get_transaction("t1"); }, R"("blockchain.transaction.get", "params": ["t1", false])"},
      {[&] { return c->get_transaction("t1", true); }, R"("blockchain.transaction.get", "params": ["t1", true])"},
      {[&] { return c->broadcast_transaction("00ff"); }, R"("blockchain.transaction.broadcast", "params": ["00ff"])"},
      {[&] { return c->estimate_fee(); }, R"("blockchain.estimatefee", "params": [6])"},
      {[&] { return c->get_mempool_info(); }, R"("mempool.get_info", "params": [])"},
  };
  // The calls run one after another, each to its end, so request `i` of the table takes the id
  // right after its predecessor's. Running them together would leave the line order to the
  // scheduler.
  for (auto& [call, _] : calls) {
    try {
      run(io, call());
    } catch (const Error&) {
      // The fake server does not know most methods; only the request lines matter here.
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(line_of(i + 1), "{\"id\": " + std::to_string(i + 2) + ", \"method\": " + calls[i].second + "}");
  }
  // mempool.get_info alone turns a failure (here: unknown method) into an empty object.
  EXPECT_EQ(run(io, c->get_mempool_info()), Json::object());
  // Params given as an object are refused with an exception: the protocol lines here carry their
  // params as a list.
  EXPECT_THROW(run(io, c->send("x", Json::object())), InvalidValue);
}

TEST_F(Net, NonAsciiParamsAreEscapedOnTheWire) {
  auto c = make_client();
  c->timers.ping = 1h;  // the request is the second line
  ASSERT_TRUE(run(io, c->connect()));
  server.on("echo", FakeReply::ok("ok"));
  run(io, c->send("echo", Json::array({"caf\xc3\xa9 \xf0\x9f\x98\x80"})));
  EXPECT_EQ(line_of(1), R"({"id": 2, "method": "echo", "params": ["caf\u00e9 \ud83d\ude00"]})");
}

TEST_F(Net, RepliesOutOfOrderAreMatchedById) {
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  server.on("slow", FakeReply::none());  // answered once "fast" has had its reply
  server.on("fast", FakeReply::ok("f"));
  std::vector<std::string> order;
  // `m` is taken by value so that it lives in the coroutine's own frame across the `co_await`. The
  // captures are references, which works because the lambda is a local that outlives both runs of
  // it.
  auto tracked = [&](std::string m) -> asio::awaitable<std::optional<Json>> {
    auto r = co_await c->send(m);
    order.push_back(m);
    // The answer to "slow" is sent from here, after "fast" has returned, so the order of
    // completion is fixed by cause and effect and not by pauses. The id is looked up in the
    // recorded request because keep-alive lines may also take ids.
    if (m == "fast") {
      for (const auto& l : server.lines())
        if (Json req = Json::parse(l, nullptr, false); req.is_object() && req.value("method", "") == "slow")
          server.send_raw("{\"id\": " + req["id"].dump() + ", \"result\": \"s\"}\n");
    }
    co_return r;
  };
  // `&&` starts both requests side by side and gathers both results. The unnamed lambda lives
  // until the end of this full expression, and `run` finishes within it, so its captures stay
  // valid throughout.
  auto [a, b] = run(io, [&]() -> asio::awaitable<std::tuple<std::optional<Json>, std::optional<Json>>> {
    co_return co_await (tracked("slow") && tracked("fast"));
  }());
  EXPECT_EQ(*a, "s");
  EXPECT_EQ(*b, "f");
  // The completion order is the reverse of the order in which the requests were started, yet each
  // result above is the one for its own method: replies are matched by id, not by position.
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(Net, ErrorMembersThatCountAsSuccessOrFailure) {
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expect;  // "=" + result dump, or the failure
  };
  // An error member that is null, false, zero or empty counts as no error, and the result beside
  // it is delivered. A non-empty object, a text or a non-zero number fails the request; an object
  // is rendered with single quotes in the failure text. "no_result" has neither member and gives
  // an empty optional.
  std::vector<Case> cases = {
      {"null", FakeReply::ok(1).with_error(nullptr), "=1"},
      {"empty_obj", FakeReply::ok(2).with_error(Json::object()), "=2"},
      {"false", FakeReply::ok(3).with_error(false), "=3"},
      {"zero", FakeReply::ok(4).with_error(0), "=4"},
      {"empty_text", FakeReply::ok(5).with_error(""), "=5"},
      {"empty_list", FakeReply::ok(6).with_error(Json::array()), "=6"},
      {"no_result", FakeReply(), "=none"},
      {"object", FakeReply::ok(7).with_error({{"code", 1}, {"message", "M"}}), "Error: {'code': 1, 'message': 'M'}"},
      {"text", FakeReply::fail("bad thing"), "Error: bad thing"},
      {"number", FakeReply::fail(-32600), "Error: -32600"},
  };
  for (auto& cs : cases) server.on(cs.name, cs.reply);
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string got;
    try {
      auto r = run(io, c->send(cs.name));
      // An empty optional prints as "=none", which keeps it apart from a JSON null result, which
      // would print as "=null".
      got = "=" + (r ? r->dump() : "none");
    } catch (const std::exception& e) {
      got = failure_kind(e) + ": " + e.what();
    }
    EXPECT_EQ(got, cs.expect);
  }
  // All the cases shared one connection: an error reply fails its own request and leaves the
  // connection up.
  EXPECT_TRUE(c->connected());
}

TEST_F(Net, StrayRepliesAndJunkLinesAreIgnored) {
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  // Changed after the connection is up: the limit is read for each request, so it holds from the
  // next `send` on.
  c->timers.request = timeout_timers().request;
  server.on("late", FakeReply::none());
  auto t0 = Clock::now();
  EXPECT_EQ(failure_of(io, c->send("late")), "TimeoutError: Timeout for late");
  EXPECT_GE(Clock::now() - t0, c->timers.request);
  // The reply to "late" comes once its time-out has been seen; then a reply for an id never
  // used, a blank line, white space and lines that are not JSON. The stream keeps their order
  // ahead of the next reply.
  std::string late_id;
  for (const auto& l : server.lines())
    if (Json req = Json::parse(l, nullptr, false); req.is_object() && req.value("method", "") == "late")
      late_id = req["id"].dump();
  // Without this check an empty id would yield a malformed line below, and the test would pass
  // without having sent a late reply at all.
  ASSERT_FALSE(late_id.empty());
  server.send_raw("{\"id\": " + late_id + ", \"result\": \"too late\"}\n");
  server.send_raw("{\"id\": 999, \"result\": 1}\n\n   \t\nnot json\n{\"id\": 3,\n\r\n");
  server.on("after", FakeReply::ok("fine"));
  EXPECT_EQ(*run(io, c->send("after")), "fine");
  EXPECT_TRUE(c->connected());
  EXPECT_TRUE(reasons.empty());
}

TEST_F(Net, LineLimitBoundary) {
  // A reply line of exactly `len` bytes before its line feed.
  auto line_of_length = [](size_t len) {
    // `len` is captured by copy because the returned function runs long after `line_of_length` has
    // ended.
    return [len](const Json& req) {
      std::string head = "{\"id\": " + req["id"].dump() + ", \"result\": \"";
      // The 2 stands for the closing quote and brace; the line feed is not counted. With id 2 the
      // head is 21 bytes, so a length of 100 takes 100 - 21 - 2 = 77 letters. `len` must be at
      // least the head plus 2, as the unsigned subtraction would wrap around otherwise.
      return head + std::string(len - head.size() - 2, 'x') + "\"}\n";
    };
  };
  server.on("max", FakeReply::bytes(line_of_length(ElectrumClient::STREAM_LIMIT)));
  server.on("over", FakeReply::bytes(line_of_length(ElectrumClient::STREAM_LIMIT + 1)));
  // Sending, reading and parsing 32 MiB takes seconds on a slow, loaded machine: this
  // connection waits up to a minute for the line and its reply.
  std::vector<std::string> reasons;
  auto c = make_client();
  c->timers.request = c->timers.silence = 60s;
  c->on_disconnected = [&reasons, raw = c.get()] { reasons.push_back(raw->last_disconnect_reason); };
  ASSERT_TRUE(run(io, c->connect()));
  auto r = run(io, c->send("max"), 120s);
  ASSERT_TRUE(r && r->is_string());
  // The text is the line less its JSON envelope of some two dozen bytes, so 64 leaves room for an
  // id of several digits while still proving that nothing was cut off.
  EXPECT_GT(r->get_ref<const std::string&>().size(), ElectrumClient::STREAM_LIMIT - 64);
  EXPECT_TRUE(c->connected());
  // Frees the 32 MiB reply before the next line of that size is built.
  r.reset();
  // No reply can come in a line over the limit: the request fails on its own (short) clock,
  // and the end of the connection is awaited as an event.
  c->timers.request = timeout_timers().request;
  EXPECT_EQ(failure_of(io, c->send("over")), "TimeoutError: Timeout for over");
  wait_reports(reasons, 1, 120s);
  ASSERT_EQ(reasons.size(), 1u);
  // The limit itself is accepted and one byte more ends the connection: 33554432 is 32 * 1024 *
  // 1024.
  EXPECT_EQ(reasons[0], "InvalidValue: line longer than 33554432 bytes");
  EXPECT_FALSE(c->connected());
}

TEST_F(Net, DisconnectReasons) {
  struct Case {
    const char* name;
    std::function<void(FakeElectrumServer&)> act;
    std::string reason;  // a prefix for platform texts
  };
  // Each case provokes one way for a connection to end. In "not utf8" the bad byte is at position
  // 7 because the seven bytes {"a": " come before it, counted from 0. In "deep" the brackets are
  // balanced, so it is the nesting and not the syntax that gets the line refused.
  std::vector<Case> cases = {
      {"eof", [](FakeElectrumServer& s) { s.close_all(); }, "server closed connection (EOF)"},
      {"reset", [](FakeElectrumServer& s) { s.reset_all(); }, "connection error: Connection reset by peer"},
      {"not utf8", [](FakeElectrumServer& s) { s.send_raw("{\"a\": \"\xff\"}\n"); },
       "InvalidValue: line is not valid UTF-8: byte 0xff at position 7"},
      {"not an object", [](FakeElectrumServer& s) { s.send_raw("[1, 2]\n"); },
       "InvalidValue: message is not a JSON object: array"},
      {"deep", [](FakeElectrumServer& s) { s.send_raw(std::string(100000, '[') + std::string(100000, ']') + "\n"); },
       "InvalidValue: JSON nested deeper than 512 levels"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::string> reasons;
    auto c = connected(reasons);
    cs.act(server);
    wait_reports(reasons);
    ASSERT_EQ(reasons.size(), 1u);
    // Compared as far as the expected text reaches, since the system's own wording may follow it,
    // as with the reset.
    EXPECT_EQ(reasons[0].substr(0, cs.reason.size()), cs.reason);
    // The reason stays readable on the client after the callback, and a later request fails as not
    // connected without replacing the check above it.
    EXPECT_EQ(c->last_disconnect_reason, reasons[0]);
    EXPECT_FALSE(c->connected());
    EXPECT_EQ(failure_of(io, c->send("server.ping")), "ConnectionError: Not connected");
  }
}

TEST_F(Net, LastLineWithoutLineFeedIsDeliveredBeforeEof) {
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  Json header;
  c->on_header = [&](const Json& h) { header = h; };
  // The server writes the line and closes once it has gone out (not after some fixed pause).
  FakeReply bye = FakeReply::bytes(
      [](const Json&) { return R"({"method": "blockchain.headers.subscribe", "params": [{"height": 9}]})"; });
  // The order matters: the line goes out without its line feed and the close follows, so the
  // reader meets the end of the stream while it still holds an unfinished line. That remainder
  // must be handled as a line and not dropped.
  bye.close = true;
  server.on("bye", bye);
  c->timers.request = timeout_timers().request;
  // The server's line is a notification without an id, so it answers no request. "bye" is left
  // waiting and fails on its own limit, even though the connection has ended meanwhile.
  EXPECT_EQ(failure_of(io, c->send("bye")), "TimeoutError: Timeout for bye");
  wait_reports(reasons);
  EXPECT_EQ(header, Json({{"height", 9}}));
  EXPECT_EQ(reasons, std::vector<std::string>{"server closed connection (EOF)"});
}

TEST_F(Net, SilenceAndTrickleEndTheConnection) {
  // Pings go unanswered, so no line arrives at all.
  server.on("server.ping", FakeReply::none());
  std::vector<std::string> reasons;
  auto t0 = Clock::now();
  auto c = connected(reasons, timeout_timers());
  wait_reports(reasons);
  EXPECT_EQ(reasons, std::vector<std::string>{"recv timeout (60s silence)"});
  // The silence limit counts from the last complete line, the latest being the handshake's reply,
  // which came after `t0`; the measured time therefore cannot be shorter than the limit.
  EXPECT_GE(Clock::now() - t0, c->timers.silence);

  // A server that trickles bytes never completes a line within the limit either (the answer
  // to a ping takes 40 bytes, so 8 s).
  server.on("server.ping", FakeReply::ok(nullptr).trickled(200ms));
  reasons.clear();
  c = connected(reasons, timeout_timers());
  wait_reports(reasons);
  EXPECT_EQ(reasons, std::vector<std::string>{"recv timeout (60s silence)"});
}

TEST_F(Net, KeepAlivePings) {
  std::vector<std::string> reasons;
  auto t0 = Clock::now();
  auto c = connected(reasons, timeout_timers());
  ASSERT_TRUE(run(io, eventually([&] { return server.lines().size() >= 3; })));
  EXPECT_GE(Clock::now() - t0, 250ms);
  EXPECT_EQ(line_of(1), R"({"id": 2, "method": "server.ping", "params": []})");
  EXPECT_EQ(line_of(2), R"({"id": 3, "method": "server.ping", "params": []})");
  // Pings keep a healthy connection past the silence limit.
  run(io, sleep_for(c->timers.silence + 500ms));
  EXPECT_TRUE(c->connected());
  EXPECT_TRUE(reasons.empty());
}

TEST_F(Net, FailedPingEndsOnlyTheKeepAlive) {
  server.on("server.ping", FakeReply::fail({{"code", 1}, {"message", "no"}}));
  auto c = make_client();
  ASSERT_TRUE(run(io, c->connect()));
  // Counts the pings the server has recorded so far, from a fresh copy of its list at each call.
  auto pings = [&] {
    auto methods = server.methods();
    return std::count(methods.begin(), methods.end(), "server.ping");
  };
  // The first ping's failure is awaited; a keep-alive still running would ping again within
  // a period.
  ASSERT_TRUE(run(io, eventually([&] { return pings() == 1; })));
  // A keep-alive that had survived the failure would have pinged several times in four periods, so
  // a count still at 1 shows that it stopped, while the connection itself remains up.
  run(io, sleep_for(4 * c->timers.ping));
  EXPECT_EQ(pings(), 1);
  EXPECT_TRUE(c->connected());
}

TEST_F(Net, WaitingRequestsTimeOutOnTheirOwnClockWhenTheConnectionDrops) {
  server.on("a", FakeReply::none());
  server.on("b", FakeReply::none());
  server.on("c", FakeReply::hang_up());
  std::vector<std::string> reasons;
  auto c = connected(reasons, timeout_timers());
  std::vector<std::pair<std::string, Clock::duration>> failures;
  Clock::time_point dropped_at{};
  // Replaces the callback that `connected()` installed: the time of the drop is wanted here, and
  // `reasons` stays empty from now on.
  c->on_disconnected = [&] { dropped_at = Clock::now(); };
  auto one = [&](std::string m) -> asio::awaitable<void> {
    auto t0 = Clock::now();
    // The failure is caught inside the coroutine on purpose. With `&&`, an exception that left one
    // request would cancel the other two, and they would not reach their own time-outs.
    try {
      co_await c->send(m);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what(), Clock::now() - t0);
    }
  };
  auto t0 = Clock::now();
  run(io, [&]() -> asio::awaitable<void> { co_await (one("a") && one("b") && one("c")); }());
  ASSERT_EQ(failures.size(), 3u);
  for (auto& [what, took] : failures) {
    // `t0` is taken before any of the three requests starts, while `took` counts from the
    // request's own start. A drop that came sooner after `t0` than a request lasted therefore came
    // before that request failed.
    EXPECT_LT(dropped_at - t0, took);  // the receive loop reported before any request failed
    EXPECT_EQ(what.substr(0, 12), "Timeout for ");
    // The hang-up wakes none of the waiting requests: each holds out for its full limit. A caller
    // cannot count on a quick failure for a request already under way; just a new one, as below,
    // fails for want of a connection.
    EXPECT_GE(took, c->timers.request);
  }
  EXPECT_EQ(failure_of(io, c->send("a")), "ConnectionError: Not connected");
}

TEST_F(Net, ConnectFailures) {
  // Nobody listens.
  uint16_t dead_port;
  {
    // This server exists for the length of the block, to be given a free port. Once it is
    // destroyed nobody listens there, so the connection attempt is refused.
    FakeElectrumServer gone;
    dead_port = gone.port();
  }
  // One flag serves the first three parts. It must stay false throughout: an attempt that fails
  // before the handshake is done calls neither `on_connected` nor, where nobody listens,
  // `on_disconnected`.
  bool called = false;
  auto c = make_client(dead_port);
  c->on_connected = [&](const Json&) { called = true; };
  c->on_disconnected = [&] { called = true; };
  EXPECT_FALSE(run(io, c->connect()));
  EXPECT_FALSE(c->connected());

  // The version request fails.
  server.on("server.version", FakeReply::fail({{"code", -1}, {"message", "unsupported"}}));
  c = make_client();
  c->on_connected = [&](const Json&) { called = true; };
  EXPECT_FALSE(run(io, c->connect()));
  EXPECT_FALSE(c->connected());

  // The on_connected callback fails.
  server.on("server.version", FakeReply::ok(Json::array({"x", "1.4"})));
  c = make_client();
  // The handshake itself succeeds here, so an exception out of the owner's callback is what makes
  // `connect()` give false; it does not reach the caller.
  c->on_connected = [&](const Json&) { throw std::runtime_error("no"); };
  EXPECT_FALSE(run(io, c->connect()));
  EXPECT_FALSE(called);

  // The open itself must finish within the connect limit: a plain server never completes a
  // TLS handshake.
  c = std::make_shared<ElectrumClient>(io.get_executor(), "127.0.0.1", server.port(), true);
  c->timers = fast_timers();
  // Set after the fast timers, which would overwrite it. The two bounds below then show that the
  // attempt lasted at least this limit and yet ended.
  c->timers.connect = 300ms;
  auto t0 = Clock::now();
  EXPECT_FALSE(run(io, c->connect()));
  EXPECT_LT(Clock::now() - t0, 10s);  // without the limit the handshake would wait for ever
  EXPECT_GE(Clock::now() - t0, 300ms);
}

TEST_F(Net, ServerThatNeverAnswersTheVersion) {
  server.on("server.version", FakeReply::none());
  std::vector<std::string> reasons;
  // The handshake gives up on the request limit, well before the silence limit ends the loop.
  auto c = make_client();
  c->timers.request = 400ms;
  c->timers.silence = 4000ms;
  c->on_disconnected = [&, raw = c.get()] { reasons.push_back(raw->last_disconnect_reason); };
  auto t0 = Clock::now();
  EXPECT_FALSE(run(io, c->connect()));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, c->timers.silence);
  // A failed `connect()` does not stop the receive loop, which goes on until its silence limit.
  // The report of the end therefore comes later than the false result, and an owner may hear from
  // a client it has already given up.
  EXPECT_TRUE(reasons.empty());
  wait_reports(reasons);
  // The text is fixed: it says 60 s although the limit was set to 4 s above.
  EXPECT_EQ(reasons, std::vector<std::string>{"recv timeout (60s silence)"});

  // When a line arrives first, the loop finds the flag clear after handling it.
  reasons.clear();
  c = make_client();
  c->timers.request = 400ms;
  // Long enough that silence cannot be what ends the loop; the line sent below has to do it.
  c->timers.silence = 60s;
  c->on_disconnected = [&, raw = c.get()] { reasons.push_back(raw->last_disconnect_reason); };
  EXPECT_FALSE(run(io, c->connect()));
  server.send_raw("{\"method\": \"other\"}\n");
  wait_reports(reasons);
  // The loop left without an error and without an end of the stream, so no cause was recorded and
  // the reason is the default text.
  EXPECT_EQ(reasons, std::vector<std::string>{"unknown"});
}

TEST_F(Net, DisconnectCancelsAndReports) {
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  run(io, c->disconnect());
  // One `disconnect()` produces two reports, both made by the time it returns. A listener has to
  // cope with hearing of the same end twice; the manager's tests below see the same pair pass
  // through on `stop()`.
  EXPECT_EQ(reasons, (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_FALSE(c->connected());
  ASSERT_TRUE(run(io, eventually([&] { return server.open_connections() == 0; })));
  // No ping goes out after the end.
  size_t before = server.lines().size();
  // A pause proves an absence here: a keep-alive left running on the short timers would add a line
  // in this time.
  run(io, sleep_for(400ms));
  EXPECT_EQ(server.lines().size(), before);
}

TEST_F(Net, CallbackFailureEndsTheConnectionWithItsKind) {
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  c->on_header = [](const Json&) { throw InternalError("handler broke"); };
  // The braces matter: the innermost pair is a key and its value, the next makes an object of it
  // and the outer list makes that object the single param, so the message carries [{"height": 1}].
  server.notify("blockchain.headers.subscribe", Json::array({{{"height", 1}}}));
  wait_reports(reasons);
  // An exception from a callback is not lost and does not leave the loop: it ends the connection,
  // and its kind and text become the reason.
  EXPECT_EQ(reasons, std::vector<std::string>{"InternalError: handler broke"});
}

// --- NetworkManager ---------------------------------------------------------------------

namespace {

// Adds a manager, a second server and a log of the manager's callbacks as text, so a test can
// compare a whole course of events with one list. The callbacks run on the loop that `run` drives,
// so `events` needs no lock.
struct Manager : Net {
  NetworkManager m;
  std::vector<std::string> events;  // connected / disconnected: reason / block N
  FakeElectrumServer other;

  Manager() {
    m.timers = fast_timers();
    m.on_connected = [this](const Json& v) { events.push_back("connected " + proto::render_value(v)); };
    m.on_disconnected = [this](const std::string& r) { events.push_back("disconnected: " + r); };
    m.on_new_block = [this](int64_t h) { events.push_back("block " + std::to_string(h)); };
  }

  std::vector<ServerEntry> both() { return {{"127.0.0.1", server.port(), false}, {"127.0.0.1", other.port(), false}}; }

  // Runs the manager's loop alongside `body`, then stops it.
  static asio::awaitable<void> start_loop(NetworkManager& m, std::vector<ServerEntry> list, bool& done) {
    // A static function with parameters and not a capturing lambda: the coroutine is detached and
    // outlives the expression that starts it, and its parameters are kept in its own frame. `m`
    // and `done` are references, so their owners must wait for it.
    co_await m.start(std::move(list));
    done = true;
  }

  // The loop and the body share one `io`, so they take turns at each `co_await` and need no locks
  // between them. Bodies are coroutines and therefore check with EXPECT: the bare `return` in the
  // ASSERT macros does not compile there.
  void with_loop(std::vector<ServerEntry> list, std::function<asio::awaitable<void>()> body) {
    bool loop_done = false;
    asio::co_spawn(io, start_loop(m, std::move(list), loop_done), asio::detached);
    run(io, body());
    run(io, m.stop());
    // More than a check: the detached loop writes to `loop_done`, a local, so this function must
    // not return before the loop has ended.
    EXPECT_TRUE(run(io, eventually([&] { return loop_done; }))) << "start did not return after stop";
  }

  // Handshakes completed so far (the server has the session then, so close_all reaches it).
  size_t handshakes() const {
    // "disconnected" does not begin with "connected", so the prefix counts just the successful
    // handshakes. The count includes connections that have ended since.
    return std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("connected"); });
  }

  asio::awaitable<bool> until_connected() {
    // The height comes from the tip subscription, which follows the handshake, so waiting for it
    // means that both are done. It cannot be used with a server that gives no usable tip: the
    // height would stay 0 and the wait run out.
    co_return co_await eventually([this] { return m.client && m.client->connected() && m.height > 0; });
  }
};

}  // namespace

TEST_F(Manager, BuiltInServers) {
  ASSERT_EQ(DEFAULT_SERVERS.size(), 2u);
  EXPECT_EQ(DEFAULT_SERVERS[0].host, settings::MAIN_SERVER_HOST);
  EXPECT_EQ(DEFAULT_SERVERS[1].host, "127.0.0.1");
  for (const auto& s : DEFAULT_SERVERS) {
    EXPECT_EQ(s.port, 50001);
    EXPECT_FALSE(s.use_ssl);
  }
  // Addresses are compared, not contents: the main network's list is that very object and not a
  // copy.
  EXPECT_EQ(&default_servers(ZUT_MAINNET), &DEFAULT_SERVERS);
  // The local network's chain is on this machine only: nothing of a devnet wallet leaves it.
  ASSERT_EQ(default_servers(ZUT_DEVNET).size(), 1u);
  EXPECT_EQ(default_servers(ZUT_DEVNET)[0].host, "127.0.0.1");
  EXPECT_EQ(default_servers(ZUT_DEVNET)[0].port, 50001);
  // An empty list keeps the built-in one. Start at entry 2 so nothing leaves this machine.
  m.server_idx = 1;
  with_loop({}, [&]() -> asio::awaitable<void> {
    // Waits for the client object and not for a connection, as nothing need be listening on that
    // port. The body then ends quickly, because the attempt after this one would go to the other
    // entry.
    EXPECT_TRUE(co_await eventually([&] { return m.client != nullptr; }));
    EXPECT_EQ(m.client->host, "127.0.0.1");
    EXPECT_EQ(m.client->port, 50001);
  });
  EXPECT_EQ(m.servers().size(), 2u);
}

TEST_F(Manager, AttemptsAlternateOverEntriesWhateverTheOutcome) {
  std::mutex mu;
  std::vector<std::string> order;
  // Both handlers add to the same list, and the mutex lets the two servers do so from different
  // threads. An empty optional hands the request back to the server's usual replies, so A connects
  // normally.
  server.set_handler([&](const std::string& method, const Json&) -> std::optional<FakeReply> {
    if (method == "server.version") {
      std::lock_guard lk(mu);
      order.push_back("A");
    }
    return std::nullopt;
  });
  other.set_handler([&](const std::string& method, const Json&) -> std::optional<FakeReply> {
    if (method != "server.version") return std::nullopt;
    std::lock_guard lk(mu);
    order.push_back("B");
    return FakeReply::fail("refused");  // entry 2 never connects
  });
  with_loop(both(), [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_connected());  // attempt 1: A
    // The index counts attempts and does not wrap: it has already moved on once attempt 1 is up.
    // Attempts 2 and 3 bring it to 3, attempts 4 and 5 to 5, and the entry used is the count
    // modulo the two entries.
    EXPECT_EQ(m.server_idx, 1u);
    // The handshake is done at this point, so the server has a session to close.
    server.close_all();
    // attempt 2 goes to B although A is still up; B fails; attempt 3 is A again.
    EXPECT_TRUE(co_await eventually([&] { return handshakes() == 2; }));
    EXPECT_EQ(m.server_idx, 3u);
    server.close_all();
    EXPECT_TRUE(co_await eventually([&] { return handshakes() == 3; }));
    EXPECT_EQ(m.server_idx, 5u);
  });
  std::lock_guard lk(mu);
  // Three handshakes have been seen, which takes A three times with B twice in between, so there
  // are at least five entries to copy.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"A", "B", "A", "B", "A"}));
  EXPECT_EQ(events[0], "connected ['FakeElectrum 1.0', '1.4']");
  EXPECT_EQ(events[1], "disconnected: server closed connection (EOF)");
  EXPECT_EQ(events[2], "connected ['FakeElectrum 1.0', '1.4']");  // the failed attempt made no callback
}

TEST_F(Manager, TipAndHeaderNotifications) {
  server.on("blockchain.headers.subscribe", FakeReply::ok({{"height", 700}, {"hex", std::string(160, 'a')}}));
  std::string hex160;
  // Differs from one position to the next within each run of 16, unlike the first tip's repeated
  // letter, so taking the wrong stretch of the header would more likely show.
  for (int i = 0; i < 160; ++i) hex160 += "0123456789abcdef"[i % 16];
  with_loop({{"127.0.0.1", server.port(), false}}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_connected());
    // The first tip sets the height without a new-block callback.
    EXPECT_EQ(m.height, 700);
    EXPECT_EQ(m.tip_hash, std::string(64, 'a'));
    server.notify("blockchain.headers.subscribe", Json::array({{{"height", 812}, {"hex", hex160}}}));
    EXPECT_TRUE(co_await eventually([&] { return m.height == 812; }));
    EXPECT_EQ(m.tip_hash, hex160.substr(0, 64));
    // Without "height" (or with one of the wrong kind) the height stays; without "hex" the
    // hash empties. Headers that are not objects, or no params at all, change nothing.
    server.notify("blockchain.headers.subscribe", Json::array({{{"hex", "ff"}}}));
    server.notify("blockchain.headers.subscribe", Json::array({{{"height", "900"}}}));
    server.notify("blockchain.headers.subscribe", Json::array({{{"height", -3}}}));
    server.notify("blockchain.headers.subscribe", Json::array({{{"height", 1e40}}}));
    server.notify("blockchain.headers.subscribe", Json::array({42}));
    server.notify("blockchain.headers.subscribe", Json::array());
    server.notify("blockchain.headers.subscribe", Json::object());
    // Sent last as a marker: notifications are handled in order, so once the height is 813 all
    // those before it have been dealt with.
    server.notify("blockchain.headers.subscribe", Json::array({{{"height", 813}}}));
    EXPECT_TRUE(co_await eventually([&] { return m.height == 813; }));
  });
  // Five times "block 812": once for the real header and once for each of the four objects whose
  // height is absent, text, negative or too large. The callback runs for each header object, even
  // if the height did not change. The number 42 and the two empty params leave no trace.
  EXPECT_EQ(events, (std::vector<std::string>{"connected ['FakeElectrum 1.0', '1.4']", "block 812", "block 812",
                                              "block 812", "block 812", "block 812", "block 813",
                                              "disconnected: cancelled", "disconnected: cancelled"}));
  EXPECT_EQ(m.tip_hash, "");
}

TEST_F(Manager, HeightIsKeptAfterALostConnection) {
  server.on("blockchain.headers.subscribe", FakeReply::ok({{"height", 321}, {"hex", "00"}}));
  with_loop({{"127.0.0.1", server.port(), false}}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_connected());
    // Set before the close, so that the next handshake fails and the manager stays without a
    // connection while the test looks at it.
    server.on("server.version", FakeReply::fail("down for maintenance"));
    server.close_all();
    // Two failed attempts later, still without a connection.
    EXPECT_TRUE(co_await eventually([&] { return m.server_idx >= 3 && !m.client->connected(); }));
    EXPECT_EQ(m.height, 321);
    EXPECT_EQ(m.tip_hash, "00");
  });
}

TEST_F(Manager, GuardedRequests) {
  // No client yet.
  EXPECT_EQ(failure_of(io, m.get_balance("ab")), "ConnectionError: Not connected");
  EXPECT_EQ(failure_of(io, m.broadcast("00")), "ConnectionError: Not connected");
  // Without a connection a subscription gives an empty result, while the other requests throw.
  // Callers of the two kinds need different handling.
  EXPECT_FALSE(run(io, m.subscribe_scripthash("ab")).has_value());
  EXPECT_TRUE(server.lines().empty());

  server.on("blockchain.scripthash.get_balance", FakeReply::ok({{"confirmed", 5}, {"unconfirmed", 0}}));
  server.on("blockchain.transaction.get", FakeReply::ok({{"txid", "t"}}));
  server.on("blockchain.scripthash.subscribe", FakeReply::ok("status1"));
  with_loop({{"127.0.0.1", server.port(), false}}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_connected());
    EXPECT_EQ((co_await m.get_balance("ab")).confirmed, 5);
    EXPECT_EQ(*co_await m.subscribe_scripthash("ab"), "status1");
    co_await m.get_transaction("t");  // decoded form unless told otherwise
    // Makes the reconnection fail. Otherwise the manager would soon hold a new, connected client,
    // and the checks after the loop would not meet an ended one.
    server.on("server.version", FakeReply::fail("gone"));
    server.close_all();
    EXPECT_TRUE(co_await eventually([&] { return !m.client->connected(); }));
  });
  auto lines = server.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            // Compared from the method onwards, leaving out the id, which depends
                            // on how many pings went before.
                            return l.ends_with(R"(, "method": "blockchain.transaction.get", "params": ["t", true]})");
                          }),
            1);
  // A client whose connection ended.
  size_t sent = server.lines().size();
  EXPECT_FALSE(run(io, m.subscribe_scripthash("ab")).has_value());
  EXPECT_EQ(failure_of(io, m.get_utxos("ab")), "ConnectionError: Not connected");
  EXPECT_EQ(failure_of(io, m.get_history("ab")), "ConnectionError: Not connected");
  EXPECT_EQ(server.lines().size(), sent);
}

// A reply of the wrong shape fails at the manager, once, with the text the wallet shows for it;
// a history is read only as far as asked.
TEST_F(Manager, TypedRepliesRefuseWrongShapes) {
  const std::string hash(64, 'A');
  struct Case {
    const char* method;
    Json reply;
    // Takes the manager as a parameter so that the functions below need no captures; a coroutine
    // made from a capturing lambda relies on that lambda staying alive.
    std::function<asio::awaitable<void>(NetworkManager&)> ask;
    std::string failure;
  };
  const auto balance = [](NetworkManager& n) -> asio::awaitable<void> { (void)co_await n.get_balance("ab"); };
  const auto unspent = [](NetworkManager& n) -> asio::awaitable<void> { (void)co_await n.get_utxos("ab"); };
  const auto history = [](NetworkManager& n) -> asio::awaitable<void> { (void)co_await n.get_history("ab"); };
  const auto tx = [](NetworkManager& n) -> asio::awaitable<void> { (void)co_await n.get_transaction_hex("t"); };
  const auto header = [](NetworkManager& n) -> asio::awaitable<void> { (void)co_await n.get_block_header(5); };
  // The entries are built to pass up to the fault named in the last column: the second unspent
  // entry, for one, has its hash and position in order and just the value -1 wrong.
  const Case cases[] = {
      {"blockchain.scripthash.get_balance", "b", balance, "Balance reply is not an object"},
      {"blockchain.scripthash.get_balance", Json::object({{"confirmed", "5"}}), balance,
       "Balance member \"confirmed\" is not an integer"},
      {"blockchain.scripthash.listunspent", Json::object(), unspent, "Unspent list is not an array"},
      {"blockchain.scripthash.listunspent", Json::array({{{"tx_hash", hash}, {"value", 1}}}), unspent,
       "Unspent entry without \"tx_pos\""},
      {"blockchain.scripthash.listunspent", Json::array({{{"tx_hash", hash}, {"tx_pos", 0}, {"value", -1}}}), unspent,
       "Unspent entry with an invalid \"value\""},
      {"blockchain.scripthash.get_history", Json::array({{{"tx_hash", hash}}}), history,
       "History entry with an invalid \"height\""},
      {"blockchain.transaction.get", Json::object({{"hex", "00"}}), tx, "the server's reply is not transaction hex"},
      {"blockchain.block.header", 5, header, "Block header reply is not hex text"},
  };
  with_loop({{"127.0.0.1", server.port(), false}}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_connected());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.failure);
      // Replaces the reply of the same method from the case before, so the cases share one
      // connection and their order does not matter.
      server.on(c.method, FakeReply::ok(c.reply));
      std::string failure = "no failure";
      try {
        co_await c.ask(m);
      } catch (const BadReply& e) {
        failure = e.what();
      }
      EXPECT_EQ(failure, c.failure);
    }
    server.on("blockchain.scripthash.get_history",
              FakeReply::ok(Json::array({{{"tx_hash", hash}, {"height", 7}}, "not an entry"})));
    // The second entry would be refused if it were read. With a limit of 1 the reader stops before
    // it, and the call succeeds with the first.
    const auto head = co_await m.get_history("ab", 1);
    EXPECT_EQ(head.size(), 1u);
    // The size check above does not stop the test, so an empty list has to be handled before its
    // first element is read.
    EXPECT_EQ(head.empty() ? 0 : head[0].height, 7);
  });
}

TEST_F(Manager, ScripthashNotificationsStartConcurrentTasks) {
  std::vector<std::string> updates;
  bool finish_updates = false;
  // The arguments are taken by value because the task goes on after the notification that started
  // it has been handled.
  m.on_tx_update = [&](std::string sh, Json status) -> asio::awaitable<void> {
    co_await eventually([&] { return finish_updates; });  // slow work must not hold up the receive loop
    updates.push_back(sh + " " + status.dump());
    if (sh == "bad") throw InvalidValue("task failure stays in the task");
  };
  server.on("blockchain.scripthash.get_balance", FakeReply::ok({{"confirmed", 7}}));
  with_loop({{"127.0.0.1", server.port(), false}}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until_connected());
    server.notify("blockchain.scripthash.subscribe", Json::array({"bad", "s0"}));
    server.notify("blockchain.scripthash.subscribe", Json::array({"ab", "s1"}));
    server.notify("blockchain.scripthash.subscribe", Json::array({"ab", nullptr}));
    server.notify("blockchain.scripthash.subscribe", Json::array({7, "s2"}));  // not a scripthash
    server.notify("blockchain.scripthash.subscribe", Json::array({"ab"}));
    // The reply travels behind the five notifications on the same stream, so when it arrives they
    // have all been read, although none of the tasks has finished.
    EXPECT_EQ((co_await m.get_balance("ab")).confirmed, 7);
    EXPECT_TRUE(updates.empty());  // answered while the update tasks still run
    finish_updates = true;
    // Five notifications and three tasks: the one whose first param is a number and the one
    // without a status start none, while a null status is passed on as it is.
    EXPECT_TRUE(co_await eventually([&] { return updates.size() == 3; }));
    // The task for "bad" has thrown by now, after recording its update; neither the connection nor
    // the other tasks suffer.
    EXPECT_TRUE(m.client->connected());
  });
  // The tasks run side by side, so the order in which they finish is not promised; sorting makes
  // the comparison independent of it.
  std::sort(updates.begin(), updates.end());
  EXPECT_EQ(updates, (std::vector<std::string>{"ab \"s1\"", "ab null", "bad \"s0\""}));
}

TEST_F(Manager, FailingTipSubscriptionEndsTheAttempt) {
  server.on("blockchain.headers.subscribe", FakeReply::fail({{"code", 5}, {"message", "no headers"}}));
  with_loop({{"127.0.0.1", server.port(), false}},
            [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await eventually([&] { return events.size() >= 3; })); });
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "connected ['FakeElectrum 1.0', '1.4']");
  // The subscription comes after `on_connected`, so listeners hear of the connection first and
  // then of its end, with the server's error as the reason. It is reported once here, unlike the
  // pair that `stop()` causes.
  EXPECT_EQ(events[1], "disconnected: Error: {'code': 5, 'message': 'no headers'}");
  EXPECT_EQ(events[2], "connected ['FakeElectrum 1.0', '1.4']");  // reported once, then the next attempt
  EXPECT_EQ(m.height, 0);
}

TEST_F(Manager, LateEndOfAReplacedClientIsNotReported) {
  // Entry 1 never answers the handshake; its receive loop ends (silence) while entry 2 is up.
  server.on("server.version", FakeReply::none());
  m.timers = timeout_timers();
  std::shared_ptr<ElectrumClient> first;
  with_loop(both(), [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] {
      // Polled while the first attempt is still under way, to take hold of its client before the
      // manager replaces it. Sharing ownership keeps the object there to be inspected after the
      // manager has let it go.
      if (m.server_idx == 1 && m.client) first = m.client;
      return m.server_idx == 2 && m.client->connected();
    }));
    EXPECT_TRUE(first);
    // Waits for the first client's own end, however long its silence limit takes to come.
    EXPECT_TRUE(co_await eventually([&] { return first && !first->last_disconnect_reason.empty(); }));
    // The old client did come to its own end, so the missing report in `events` means that the
    // manager ignored it and not that nothing happened.
    EXPECT_EQ(first ? first->last_disconnect_reason : "", "recv timeout (60s silence)");
    EXPECT_TRUE(m.client->connected());
  });
  // Only the stop at the end disconnects.
  EXPECT_EQ(events, (std::vector<std::string>{"connected ['FakeElectrum 1.0', '1.4']", "disconnected: cancelled",
                                              "disconnected: cancelled"}));
}

TEST_F(Manager, ServerOfAnotherChainIsDroppedForTheNextEntry) {
  std::string ours_upper = active_network().genesis;
  // The hash is compared without regard to case: a server that writes it in capitals is on the
  // same chain.
  std::transform(ours_upper.begin(), ours_upper.end(), ours_upper.begin(), ::toupper);
  struct Case {
    const char* what;
    FakeReply features;
    bool refused;
  };
  // A server is refused just when it names a genesis hash and that hash differs. A missing member,
  // a value that is not text, an error, a reply of another shape or no reply at all leaves it
  // accepted, so servers without this method remain usable.
  const std::vector<Case> cases = {
      {"our genesis", FakeReply::ok({{"genesis_hash", active_network().genesis}}), false},
      {"our genesis in capitals", FakeReply::ok({{"genesis_hash", ours_upper}}), false},
      {"another genesis", FakeReply::ok({{"genesis_hash", "0123456789abcdef" + std::string(48, '0')}}), true},
      {"no genesis_hash", FakeReply::ok({{"server_version", "x"}}), false},
      {"genesis_hash not text", FakeReply::ok({{"genesis_hash", 7}}), false},
      {"a method error", FakeReply::fail({{"code", -32601}, {"message", "unknown method"}}), false},
      {"not an object", FakeReply::ok(Json::array({"genesis_hash"})), false},
      {"no reply (request time-out)", FakeReply::none(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own loop, servers and manager, so a late callback or a leftover connection
    // from one cannot touch the next; the fixture's own are not used here.
    asio::io_context loop;
    FakeElectrumServer first, second;
    first.on("server.features", c.features);
    NetworkManager mgr;
    mgr.timers = timeout_timers();  // the entry that never answers is given up on its request limit
    std::vector<std::string> seen;
    mgr.on_connected = [&](const Json&) { seen.push_back("connected"); };
    mgr.on_disconnected = [&](const std::string& r) { seen.push_back("disconnected: " + r); };
    bool done = false;
    asio::co_spawn(loop,
                   start_loop(mgr, {{"127.0.0.1", first.port(), false}, {"127.0.0.1", second.port(), false}}, done),
                   asio::detached);
    // The height has to be there as well: it shows that the manager went on past the chain check
    // to the tip subscription.
    EXPECT_TRUE(run(loop, eventually([&] { return !seen.empty() && seen.back() == "connected" && mgr.height > 0; })));
    const std::vector<std::string> expected =
        c.refused ? std::vector<std::string>{"disconnected: server is on another chain (genesis 0123456789abcdef…)",
                                             "connected"}
                  : std::vector<std::string>{"connected"};
    // The refusal is reported as a disconnection with no "connected" before it, which shows that
    // the chain is checked before listeners are told. The text quotes the first 16 digits of the
    // foreign hash.
    EXPECT_EQ(seen, expected);
    ASSERT_TRUE(mgr.client);
    EXPECT_EQ(mgr.client->port, c.refused ? second.port() : first.port());
    if (c.refused) {
      // Nothing but the handshake reached the refused server.
      for (const auto& m : first.methods()) EXPECT_TRUE(m == "server.version" || m == "server.features") << m;
    }
    run(loop, mgr.stop());
    // `done`, `loop` and the servers belong to this round of the loop, so the detached coroutine
    // must have ended before they go.
    EXPECT_TRUE(run(loop, eventually([&] { return done; })));
  }
}

TEST_F(Net, ScenarioServesItsChainAndRecordsBroadcasts) {
  std::string log = ::testing::TempDir() + "/broadcasts.log";
  // The log is compared as a whole at the end, so whatever an earlier run left behind is removed
  // first.
  std::remove(log.c_str());
  serve_scenario(server, Json::parse(R"({
    "tip": {"height": 60000, "hex": "ab"},
    "addresses": {"RKxTdfmtxtfLDKZBgx6SvNkBtNu9jRYnLh": {"balance": {"confirmed": 7, "unconfirmed": 1}}},
    "scripthashes": {"aa": {"unspent": [{"tx_hash": "t", "tx_pos": 0, "value": 5, "height": 3}], "status": "s"}},
    "transactions": {"t": {"raw": "0100", "verbose": {"txid": "t"}}}
  })"),
                 log);
  std::vector<std::string> reasons;
  auto c = connected(reasons);
  // The scenario lists its balance under an address, while the protocol asks by script hash; this
  // is the hash under which that address's balance is served.
  const std::string p2pkh_sh = "8bd2c4f79944cd6a3cb1730cf92c513ae259eb271d81918457f3753eebe14a3f";
  EXPECT_EQ(*run(io, c->subscribe_headers()), Json({{"height", 60000}, {"hex", "ab"}}));
  EXPECT_EQ(*run(io, c->get_address_balance(p2pkh_sh)), Json({{"confirmed", 7}, {"unconfirmed", 1}}));
  // A script hash the scenario does not mention is answered as unused and not as an error: zero
  // balances here, a null status below. A known one without a history gives an empty list.
  EXPECT_EQ(*run(io, c->get_address_balance("bb")), Json({{"confirmed", 0}, {"unconfirmed", 0}}));
  EXPECT_EQ(run(io, c->get_address_utxos("aa"))->size(), 1u);
  EXPECT_EQ(*run(io, c->get_address_history("aa")), Json::array());
  EXPECT_EQ(*run(io, c->subscribe_address("aa")), "s");
  EXPECT_EQ(*run(io, c->subscribe_address("bb")), nullptr);
  EXPECT_EQ(*run(io, c->get_transaction("t")), "0100");
  EXPECT_EQ(*run(io, c->get_transaction("t", true)), Json({{"txid", "t"}}));
  EXPECT_EQ(failure_of(io, c->get_transaction("u")).substr(0, 17), "Error: {'code': 2");
  // The txid of 0100 is its double SHA-256, reversed.
  EXPECT_EQ(*run(io, c->broadcast_transaction("0100")),
            "994f4b7ddcc2180b32d1776548675615b4c029b90056472101ee6484712d7b67");
  EXPECT_EQ(failure_of(io, c->broadcast_transaction("xyz")), "Error: {'code': 1, 'message': 'TX decode failed'}");
  std::ifstream in(log);
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The refused broadcast left no line: just the transaction that decoded is recorded.
  EXPECT_EQ(recorded, "0100\n");
}

TEST_F(Manager, TipOfTheWrongShapeIsIgnored) {
  // Each connection answers the tip subscription with something that is not a usable header.
  std::vector<Json> tips = {Json::array({812, "ab"}), "812", Json({{"height", "812"}, {"hex", 7}}), Json::object()};
  std::mutex mu;
  size_t next = 0;
  server.set_handler([&](const std::string& method, const Json&) -> std::optional<FakeReply> {
    if (method != "blockchain.headers.subscribe") return std::nullopt;
    std::lock_guard lk(mu);
    // Each subscription gets the next shape in the list. The modulo keeps the index in range if
    // the manager connects once more after the last round, before it is stopped.
    return FakeReply::ok(tips[next++ % tips.size()]);
  });
  with_loop({{"127.0.0.1", server.port(), false}}, [&]() -> asio::awaitable<void> {
    for (size_t i = 1; i <= tips.size(); ++i) {
      EXPECT_TRUE(co_await eventually([&] { return handshakes() == i; }));
      // The height cannot be waited for as elsewhere, since it is meant to stay 0; a short pause
      // gives the tip's reply time to be handled.
      co_await sleep_for(30ms);  // the tip subscription follows the handshake
      EXPECT_EQ(m.server_idx, i);
      // A tip that cannot be used is passed over and the connection kept, whereas an error reply
      // to the same subscription ends the attempt.
      EXPECT_TRUE(m.client->connected());
      EXPECT_EQ(m.height, 0);
      EXPECT_EQ(m.tip_hash, "");
      server.close_all();
    }
  });
}
