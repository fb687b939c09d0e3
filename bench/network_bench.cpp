// 10,000 small requests with 100 in flight against the fake Electrum server on loopback:
// ElectrumClient against a bare Asio line-echo client doing the same exchange in the same run.
// The server (its own thread) does the same work for both, so the difference is the client's.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "core/network.h"
#include "tests/support/fake_electrum_server.h"
#include "tests/support/loop.h"

using namespace zut;
using asio::ip::tcp;

namespace {

constexpr int REQUESTS = 10'000;
constexpr int IN_FLIGHT = 100;
const std::string METHOD = "blockchain.scripthash.get_balance";
const std::string SCRIPTHASH = "8bd2c4f79944cd6a3cb1730cf92c513ae259eb271d81918457f3753eebe14a3f";

struct Rig {
  test::FakeElectrumServer server;
  asio::io_context io;
  std::shared_ptr<ElectrumClient> client;
  tcp::socket bare{io};

  Rig() {
    server.on(METHOD, test::FakeReply::ok({{"confirmed", 150000000}, {"unconfirmed", 0}}));
    client = std::make_shared<ElectrumClient>(io.get_executor(), "127.0.0.1", server.port());
    if (!test::run(io, client->connect())) throw std::runtime_error("cannot connect to the fake server");
    bare.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    bare.set_option(tcp::no_delay(true));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

asio::awaitable<void> client_worker(std::shared_ptr<ElectrumClient> c, int n, int& left, asio::io_context& io) {
  const Json params = Json::array({SCRIPTHASH});  // (outside co_await: g++ 12 miscompiles lists in it)
  for (int i = 0; i < n; ++i) {
    auto r = co_await c->send(METHOD, params);
    benchmark::DoNotOptimize(r);
  }
  if (--left == 0) io.stop();
}

void BM_ElectrumClient(benchmark::State& st) {
  Rig& r = rig();
  for (auto _ : st) {
    int left = IN_FLIGHT;
    for (int w = 0; w < IN_FLIGHT; ++w)
      asio::co_spawn(r.io, client_worker(r.client, REQUESTS / IN_FLIGHT, left, r.io), asio::detached);
    r.io.restart();
    r.io.run();
  }
  st.SetItemsProcessed(st.iterations() * REQUESTS);
}
BENCHMARK(BM_ElectrumClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The bare client: the same request lines, one writer, one reader that counts reply lines and
// sends the next request for each, with no parsing, matching or timers.
struct Bare {
  explicit Bare(tcp::socket& s) : sock(s) {}
  tcp::socket& sock;
  std::string out, sending;
  bool writing = false;
  int sent = 0, received = 0;
  uint64_t id = 1'000'000;

  void queue_request() {
    out += "{\"id\": " + std::to_string(++id) + ", \"method\": \"" + METHOD + "\", \"params\": [\"" + SCRIPTHASH +
           "\"]}\n";
    ++sent;
    if (!writing) {
      writing = true;
      asio::co_spawn(sock.get_executor(), writer(), asio::detached);
    }
  }

  asio::awaitable<void> writer() {
    while (!out.empty()) {
      std::swap(out, sending);
      co_await asio::async_write(sock, asio::buffer(sending), asio::use_awaitable);
      sending.clear();
    }
    writing = false;
  }

  asio::awaitable<void> reader(asio::io_context& io) {
    asio::streambuf buf;
    while (received < REQUESTS) {
      size_t n = co_await asio::async_read_until(sock, buf, '\n', asio::use_awaitable);
      buf.consume(n);
      ++received;
      if (sent < REQUESTS) queue_request();
    }
    io.stop();
  }
};

void BM_BareAsioEcho(benchmark::State& st) {
  Rig& r = rig();
  for (auto _ : st) {
    Bare b(r.bare);
    for (int i = 0; i < IN_FLIGHT; ++i) b.queue_request();
    asio::co_spawn(r.io, b.reader(r.io), asio::detached);
    r.io.restart();
    r.io.run();
  }
  st.SetItemsProcessed(st.iterations() * REQUESTS);
}
BENCHMARK(BM_BareAsioEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
