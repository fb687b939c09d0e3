// The Electrum-protocol 1.4 server of the local network: newline-delimited JSON-RPC on
// 127.0.0.1 over one Chain, with header and scripthash notifications and the devnet.*
// control methods. Everything runs on the thread that runs the io_context.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "devnet/chain.h"

namespace zut::devnet {

struct ServerOptions {
  uint16_t port = 50001;   // 0: the system chooses
  int block_interval = 0;  // seconds between automatic blocks; 0: only on request
  std::string state_file;  // rewritten after every change when not empty
};

class Server {
 public:
  // Listens at once; InvalidValue/std::system_error when the port cannot be bound.
  Server(asio::io_context& io, Chain& chain, ServerOptions options);
  ~Server();
  uint16_t port() const;

  // One request's reply object (without notifications), for tests without a socket.
  Json handle_request(const Json& request);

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
