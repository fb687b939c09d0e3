// The devnet's chain and server on a thread of their own, for tests that drive the window against
// a local network; requests from the test go through the server's loop.
#pragma once

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "devnet/chain.h"
#include "devnet/server.h"

namespace zut::test {

class LocalNet {
 public:
  LocalNet() : _chain(60'000), _server(_io, _chain, devnet::ServerOptions{0, 0, ""}) {
    _thread = std::thread([this] { _io.run(); });
  }
  ~LocalNet() {
    _io.stop();
    _thread.join();
  }
  uint16_t port() const { return _server.port(); }
  // The whole reply object.
  Json request(const std::string& method, Json params) {
    std::promise<Json> reply;
    asio::post(_io, [&] {
      reply.set_value(_server.handle_request({{"id", 1}, {"method", method}, {"params", std::move(params)}}));
    });
    return reply.get_future().get();
  }
  Json call(const std::string& method, Json params) {
    Json r = request(method, std::move(params));
    if (r.contains("error")) throw std::runtime_error(r["error"].dump());
    return r["result"];
  }
  uint32_t block_time(int height) {
    std::promise<uint32_t> t;
    asio::post(_io, [&] { t.set_value(_chain.block_time(height)); });
    return t.get_future().get();
  }

 private:
  asio::io_context _io;
  devnet::Chain _chain;
  devnet::Server _server;
  std::thread _thread;
};

}  // namespace zut::test
