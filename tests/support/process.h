// Running a program of the project (the CLI, mostly) from a test, as a user's shell would.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace zut::test {

// `s` as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ProcessRun {
  int code;         // the exit status; -1 when the program did not exit by itself
  std::string out;  // standard output, with standard error joined to it
};

// Runs a shell command line: its exit status and standard output (join standard error with 2>&1).
inline ProcessRun run_shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs `program ARGS` in a shell; `prefix` (NAME=VALUE words or a pipe into it, already quoted)
// goes before it. A request of the program waits for its reply as long as the largest replies
// the tests serve need on a loaded, sanitized machine, unless the test process sets
// ZUT_REQUEST_TIMEOUT itself (a test about the time-out).
inline ProcessRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& prefix = "") {
  std::string cmd = prefix + (prefix.empty() || prefix.back() == ' ' ? "" : " ") +
                    "ZUT_REQUEST_TIMEOUT=\"${ZUT_REQUEST_TIMEOUT-150}\" " + shell_quote(program);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  return run_shell(cmd + " 2>&1");
}

}  // namespace zut::test
