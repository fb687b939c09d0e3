// fake-electrum-server SCENARIO.json [--port N] [--host ADDRESS] [--broadcast-log FILE]
// Serves a scenario (see README.md beside this file) until interrupted, so the wallet can be
// run against a known chain by hand.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/fake_electrum_server.h"

namespace {
// The handler does nothing but set this flag, since little else is permitted inside a signal
// handler; main polls it, so shutdown runs in normal code and the server's destructor gets to join
// its thread.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path, host = "127.0.0.1", log;
  long port = 50001;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the caller's i past the value it returns, so the loop does not read that value as
    // another option. An option that comes last has no value and exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "usage: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--host") {
      host = value();
    } else if (a == "--broadcast-log") {
      log = value();
    } else if (scenario_path.empty() && a.rfind("--", 0) != 0) {
      scenario_path = a;
    } else {
      // An unknown option or a second scenario path ends up here; the emptied path sends it to the
      // usage message below.
      scenario_path.clear();
      break;
    }
  }
  if (scenario_path.empty() || port < 0 || port > 65535) {
    std::cerr << "usage: fake-electrum-server SCENARIO.json [--port N] [--host ADDRESS] [--broadcast-log FILE]\n";
    return 2;
  }
  try {
    std::ifstream in(scenario_path);
    if (!in) throw std::runtime_error("cannot read " + scenario_path);
    zut::Json scenario = zut::Json::parse(in);
    zut::test::FakeElectrumServer server(static_cast<uint16_t>(port), host);
    zut::test::serve_scenario(server, scenario, log);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Prints the port actually bound, so with --port 0 the user sees the number the system chose.
    std::cout << "listening on " << host << ":" << server.port() << std::endl;
    while (!g_stop) server.wait_until([] { return g_stop != 0; }, std::chrono::milliseconds(200));
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
