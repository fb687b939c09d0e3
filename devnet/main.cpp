// zut-devnet: a local ZUT network for trying the wallet and for end-to-end tests.
#include <asio/signal_set.hpp>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/files.h"
#include "devnet/server.h"

using namespace zut;

namespace {

const char* USAGE = "usage: zut-devnet [--port N] [--height H] [--block-interval S] [--state FILE]";

// Accepts plain digits only, so a sign, a space or a trailing letter gives nullopt, as does a
// value outside lo..hi. The nine-character cap keeps std::stol from overflowing even where long
// has 32 bits; leading zeros count towards it.
std::optional<long> number(const std::string& text, long lo, long hi) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long n = std::stol(text);
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  use_private_umask();
  use_network(ZUT_DEVNET);
  devnet::ServerOptions opt;
  std::optional<long> height;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << USAGE << "\n";
      return 0;
    }
    // Past the help switches each option needs a value, so a last argument standing alone ends
    // here, whatever its name.
    if (i + 1 >= argc) {
      std::cerr << USAGE << "\n";
      return 2;
    }
    const std::string v = argv[++i];
    std::optional<long> n;
    // The assignment inside the condition makes a bad number fail the whole test: "--port 70000"
    // matches no branch and ends in the bad option message.
    if (a == "--port" && (n = number(v, 0, 65535))) {
      opt.port = static_cast<uint16_t>(*n);
    } else if (a == "--height" && (n = number(v, 1, 10'000'000))) {
      height = n;
    } else if (a == "--block-interval" && (n = number(v, 0, 86'400))) {
      opt.block_interval = static_cast<int>(*n);
    } else if (a == "--state" && !v.empty()) {
      opt.state_file = v;
    } else {
      std::cerr << "zut-devnet: bad option " << a << " " << v << "\n" << USAGE << "\n";
      return 2;
    }
  }
  try {
    std::optional<devnet::Chain> chain;
    if (!opt.state_file.empty() && std::filesystem::exists(opt.state_file)) {
      chain.emplace(devnet::load_state(opt.state_file));
      // The comparison is with the loaded chain's base height, not its tip, so repeating the
      // original --height after blocks were mined gives no warning.
      if (height && *height != chain->base_height())
        std::cerr << "zut-devnet: --height ignored, the chain comes from " << opt.state_file << "\n";
    } else {
      chain.emplace(static_cast<int>(height.value_or(devnet::DEFAULT_HEIGHT)));
    }
    asio::io_context io;
    devnet::Server server(io, *chain, opt);
    server.save_state();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const std::error_code&, int) { io.stop(); });
    // std::endl flushes, so a program reading this through a pipe gets the line before io.run()
    // blocks.
    std::cout << "zut-devnet listening on 127.0.0.1:" << server.port() << " at height " << chain->tip() << std::endl;
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zut-devnet: " << e.what() << std::endl;
    return 1;
  }
}
