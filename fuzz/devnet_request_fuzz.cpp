// One request line a client sends the local network's server (a request, a notification or a
// batch of them), the devnet.* control methods included, on a chain of its own each time. The
// reply is one line of UTF-8 JSON, within the wallet's reading limits, shaped as JSON-RPC 2.0 says.
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/network/protocol.h"
#include "devnet/chain.h"
#include "devnet/server.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

namespace {

void check_reply(const Json& r) {
  FUZZ_CHECK(r.is_object() && r.value("jsonrpc", "") == "2.0" && r.contains("id"));
  FUZZ_CHECK(r.contains("result") != r.contains("error"));
  if (r.contains("error")) FUZZ_CHECK(r["error"].is_object() && r["error"]["code"].is_number_integer());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string::npos) return 0;  // the server splits lines before this
  // Above block 100 the faucet's coinbase has matured, so devnet.fund pays. Small batches keep
  // one input's mining within seconds; the program's larger bound is the same code.
  devnet::Chain chain(101);
  asio::io_context io;
  devnet::ServerLimits limits;
  limits.batch = 4;
  limits.batch_reply = 64 * 1024;
  devnet::Server server(io, chain, {.port = 0}, limits);
  const std::optional<std::string> reply = server.handle_line(line);
  io.poll();  // the notifications a change posts
  if (!reply) return 0;
  FUZZ_CHECK(reply->find('\n') == std::string::npos);
  FUZZ_CHECK(proto::utf8_error_at(*reply) == std::string::npos);
  const std::optional<Json> parsed = proto::parse_json(*reply);
  FUZZ_CHECK(parsed);
  if (parsed->is_array()) {
    FUZZ_CHECK(!parsed->empty() && parsed->size() <= limits.batch);
    for (const Json& r : *parsed) check_reply(r);
  } else {
    check_reply(*parsed);
  }
  return 0;
}
