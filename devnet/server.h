// The Electrum-protocol 1.4 server of the local network: newline-delimited JSON-RPC 2.0 on
// 127.0.0.1 over one Chain, with batches, header and scripthash notifications, header and
// transaction proofs, and the devnet.* control methods. Everything runs on the thread that runs
// the io_context.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devnet/chain.h"

namespace zut::devnet {

struct ServerOptions {
  uint16_t port = 50001;   // 0: the system chooses
  int block_interval = 0;  // seconds between automatic blocks; 0: only on request
  std::string state_file;  // rewritten after every change when not empty
};

// What one client, and all of them together, may make the server hold. The defaults are the
// program's; tests pass smaller ones.
struct ServerLimits {
  // Connections at once; further ones get an error line and are closed.
  size_t connections = 64;
  // One request line, line feed excluded: a longer one gets an error and its connection is
  // closed. Half the wallet's own limit, and room for a payment of some 2,000 post-quantum
  // inputs in hex.
  size_t request_line = 16 * 1024 * 1024;
  // What the read buffers of all connections may hold together; past it the connection holding
  // the most is closed with an error.
  size_t read_buffers = 64 * 1024 * 1024;
  // A connection's output not yet taken by its client: past `output_pause` no further request
  // of it is read until the output drains below it again; a notification that would take it
  // past `output_drop` closes the connection (notifications cannot wait).
  size_t output_pause = 1024 * 1024;
  size_t output_drop = 32 * 1024 * 1024;
  // The output of all connections together not yet taken: past it, the connection holding the
  // most is closed.
  size_t all_output = 64 * 1024 * 1024;
  // A connection that sends no request line for this long is closed, so that idle ones cannot
  // hold every place (a wallet pings far more often).
  std::chrono::milliseconds idle{std::chrono::minutes(10)};
  // Requests in one batch; a longer batch gets one error and none of it runs.
  size_t batch = 1000;
  // Memory one request line may take once parsed: many small requests in a batch take many
  // times their text, which their replies' bound, not a ratio, limits.
  size_t request_memory = 64 * 1024 * 1024;
  // Reply bytes of one batch: the requests after the replies pass it are not run and get an
  // error each (notifications in it still run).
  size_t batch_reply = 1024 * 1024;
  // Scripthash subscriptions of one connection and of all of them.
  size_t subscriptions = 100'000;
  size_t all_subscriptions = 500'000;
};

// A view of the server's load for tests and diagnostics.
struct ServerStats {
  size_t connections = 0;
  size_t lines = 0;           // request lines handled since the start
  size_t paused = 0;          // connections not read until their output drains
  size_t read_buffers = 0;    // bytes the read buffers hold (their capacity)
  size_t largest_output = 0;  // the largest output of one connection not yet written
  size_t subscriptions = 0;
};

class Server {
 public:
  // Listens at once; InvalidValue/std::system_error when the port cannot be bound.
  Server(asio::io_context& io, Chain& chain, ServerOptions options, ServerLimits limits = {});
  ~Server();
  uint16_t port() const;

  // One request's reply object (without notifications), for tests without a socket. The reply
  // comes even for a request without an id.
  Json handle_request(const Json& request);
  // The reply line (without its line feed) to one line a client sends: a request or a batch of
  // them. Nothing when no reply is due (notifications, a blank line).
  std::optional<std::string> handle_line(std::string_view line);

  // On the thread that runs the io_context.
  ServerStats stats() const;

  // Writes the state file (when one was given) atomically: a temporary file, flushed and
  // renamed over the old one. InvalidValue when it cannot be written.
  void save_state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Reads a state file; InvalidValue "Bad state file {path}: ..." when it is not one.
Chain load_state(const std::string& path);

}  // namespace zut::devnet
