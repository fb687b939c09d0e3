// A zut-devnet process, as a user starts it, on a port of the system's choosing; stopped when the
// object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zut::test {

class DevnetProcess {
 public:
  // `program` is the zut-devnet executable; `extra` its arguments after "--port 0".
  explicit DevnetProcess(const std::string& program, std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    _pid = fork();
    if (_pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<std::string> args = {program, "--port", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    // The first line names the port; it comes once the server listens.
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    auto at = line.rfind("127.0.0.1:");
    if (at == std::string::npos) {
      stop();
      throw std::runtime_error("zut-devnet did not start: " + line);
    }
    _port = static_cast<uint16_t>(std::stoi(line.substr(at + 10)));
  }
  ~DevnetProcess() { stop(); }
  DevnetProcess(const DevnetProcess&) = delete;
  DevnetProcess& operator=(const DevnetProcess&) = delete;

  // Ends the process (SIGTERM) and returns its exit status; -1 when it did not exit by itself or
  // was stopped already.
  int stop() {
    if (_pid <= 0) return -1;
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  uint16_t port() const { return _port; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(_port); }

 private:
  pid_t _pid = -1;
  uint16_t _port = 0;
};

}  // namespace zut::test
