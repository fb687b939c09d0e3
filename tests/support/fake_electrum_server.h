// A scriptable Electrum-protocol server for tests and manual runs: a real Asio TCP server on
// its own thread, speaking newline-delimited JSON-RPC. It records every request line it
// receives and answers from canned replies per method (and optionally per params).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/network/protocol.h"

namespace zut::test {

// How the server answers one request.
struct FakeReply {
  std::optional<Json> result;  // the "result" member; omitted when absent (and no error)
  std::optional<Json> error;   // the "error" member
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds trickle{0};  // > 0: send the reply one byte per interval
  bool silent = false;                   // never answer
  bool close = false;                    // close the connection (after `raw`, when given)
  // Bytes sent instead of a JSON reply, given the parsed request (add the line feed yourself).
  std::function<std::string(const Json& request)> raw;

  static FakeReply ok(Json result) { return FakeReply().with_result(std::move(result)); }
  static FakeReply fail(Json error) { return FakeReply().with_error(std::move(error)); }
  static FakeReply none() {
    FakeReply r;
    r.silent = true;
    return r;
  }
  static FakeReply hang_up() {
    FakeReply r;
    r.close = true;
    return r;
  }
  static FakeReply bytes(std::function<std::string(const Json&)> fn) {
    FakeReply r;
    r.raw = std::move(fn);
    return r;
  }
  FakeReply with_result(Json v) && {
    result = std::move(v);
    return std::move(*this);
  }
  FakeReply with_error(Json v) && {
    error = std::move(v);
    return std::move(*this);
  }
  FakeReply after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  FakeReply trickled(std::chrono::milliseconds d) && {
    trickle = d;
    return std::move(*this);
  }
};

class FakeElectrumServer {
 public:
  // Listens on 127.0.0.1 with a port the system chooses (port 0) or the one given.
  explicit FakeElectrumServer(uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~FakeElectrumServer();
  FakeElectrumServer(const FakeElectrumServer&) = delete;
  FakeElectrumServer& operator=(const FakeElectrumServer&) = delete;

  uint16_t port() const { return _port; }

  // Canned replies. A rule for exact params wins over one for the method; a later rule for the
  // same key replaces the earlier one. Built in: "server.version" answers
  // ["FakeElectrum 1.0", "1.4"], "server.ping" null, "server.features" with the "genesis_hash"
  // of the network active when the server was made, "blockchain.headers.subscribe"
  // {"height": 100, "hex": 160 zeros}; other methods fail with code -32601.
  void on(const std::string& method, FakeReply reply);
  void on(const std::string& method, const Json& params, FakeReply reply);
  // Consulted before the rules; nullopt falls through to them. Runs on the server thread.
  void set_handler(std::function<std::optional<FakeReply>(const std::string& method, const Json& params)> fn);

  // To every open connection: a notification, or raw bytes (e.g. malformed lines).
  void notify(const std::string& method, const Json& params);
  void send_raw(const std::string& bytes);
  // Closes every open connection; reset_all aborts them instead (the peer sees a reset).
  void close_all();
  void reset_all();

  // Every request line received so far (without its line feed), over all connections.
  std::vector<std::string> lines() const;
  // The method of each request line received so far ("" when the line was not a request).
  std::vector<std::string> methods() const;
  // Drops the record of requests, so that a long run measures the client's memory, not this.
  void forget_requests();
  size_t accepted() const;
  size_t open_connections() const;
  // Waits until `pred` holds; re-checked whenever something is received or accepted. The limit
  // only bounds a failing test.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  struct Impl;
  struct Session;
  std::unique_ptr<Impl> _impl;
  uint16_t _port = 0;
};

// Serves a scenario (see tests/support/README.md): tip, per-scripthash (or per-address)
// balance, unspent outputs and history, transactions, and a broadcast that records the hex
// (appended to `broadcast_log` when it is not empty). Throws InvalidValue on a bad scenario.
void serve_scenario(FakeElectrumServer& server, const Json& scenario, const std::string& broadcast_log = "");

}  // namespace zut::test
