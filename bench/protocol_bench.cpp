// Parsing one 32 MiB reply line: a listunspent-shaped result as a server writes it, and the
// costliest shape, an array of millions of empty objects (refused past the memory budget).
#include <benchmark/benchmark.h>

#include "core/common.h"
#include "core/network/protocol.h"

using namespace zut;

namespace {

constexpr size_t LINE = 32 * 1024 * 1024;

// {"jsonrpc": "2.0", "id": 1, "result": [ITEM,ITEM,...]} of at most LINE bytes.
std::string reply_of(const std::string& item) {
  std::string out = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": [";
  while (out.size() + item.size() + 3 <= LINE) {
    out += item;
    out += ',';
  }
  out.back() = ']';
  out += '}';
  return out;
}

const std::string& listunspent() {
  static const std::string line = reply_of(
      "{\"tx_hash\":\"9a1f5b0e6c3d2a8b7f4e1d0c9b8a7f6e5d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a\","
      "\"tx_pos\":1,\"height\":812345,\"value\":150000000}");
  return line;
}

const std::string& empty_objects() {
  static const std::string line = reply_of("{}");
  return line;
}

void BM_ParseListunspent(benchmark::State& st) {
  const std::string& line = listunspent();
  for (auto _ : st) {
    auto msg = proto::parse_line(line);
    benchmark::DoNotOptimize(msg);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * line.size()));
}
BENCHMARK(BM_ParseListunspent)->Unit(benchmark::kMillisecond);

void BM_ParseEmptyObjects(benchmark::State& st) {
  const std::string& line = empty_objects();
  for (auto _ : st) {
    try {
      auto msg = proto::parse_line(line);
      benchmark::DoNotOptimize(msg);
    } catch (const InvalidValue&) {
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * line.size()));
}
BENCHMARK(BM_ParseEmptyObjects)->Unit(benchmark::kMillisecond);

}  // namespace
