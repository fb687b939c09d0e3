// Bytes from the server: line framing, the UTF-8 check, JSON parsing and the dispatch of replies
// and notifications. A parsed message written back as JSON parses to the same value.
// Input starting with 0xff is instead one JSON value, repeated into a reply of about 1 MiB: the
// memory its parse takes, counted through the sanitizer's allocator, stays within the limit.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "core/common.h"
#include "core/network/protocol.h"
#include "fuzz/fuzz_check.h"

using namespace zut;

namespace {

size_t live = 0, peak = 0;

void on_malloc(const volatile void*, size_t size) {
  live += size;
  peak = std::max(peak, live);
}

void on_free(const volatile void* p) { live -= __sanitizer_get_allocated_size(const_cast<const void*>(p)); }

void check_memory(std::string_view element) {
  std::string line = "{\"jsonrpc\": \"2.0\", \"id\": 0, \"result\": [";
  const size_t copies = (1 << 20) / (element.size() + 1) + 1;
  line.reserve(line.size() + copies * (element.size() + 1) + 2);
  for (size_t i = 0; i < copies; ++i) {
    if (i) line += ',';
    line += element;
  }
  line += "]}";
  live = peak = 0;
  try {
    auto msg = proto::parse_line(line);
  } catch (const InvalidValue&) {
  }
  FUZZ_CHECK(peak <= proto::MEMORY_FACTOR * line.size() + proto::MEMORY_ALLOWANCE);
}

void handle(std::string_view line, proto::Dispatcher& dispatcher) {
  std::optional<Json> msg = proto::parse_line(line);  // InvalidValue ends the connection
  if (!msg) return;
  FUZZ_CHECK(msg->is_object());
  std::string text;
  proto::write_json(text, *msg);
  auto again = proto::parse_json(text);
  FUZZ_CHECK(again && *again == *msg);
  (void)proto::render_value(*msg);
  dispatcher.dispatch(std::move(*msg));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] == 0xff) {
    if (size > 1) check_memory(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  // The first byte sets how the stream arrives: small reads find the framer's edges.
  const size_t step = 1 + data[0] % 97;
  ++data, --size;

  proto::Dispatcher dispatcher;
  size_t answered = 0, notified = 0;
  for (uint64_t id = 0; id < 4; ++id)
    dispatcher.add(id, [&](proto::Reply r) {
      ++answered;
      if (r.result) (void)proto::render_value(*r.result);
    });
  dispatcher.on_header = [&](const Json& header) {
    ++notified;
    (void)proto::render_value(header);
  };
  dispatcher.on_address = [&](const Json& sh, const Json& status) {
    ++notified;
    (void)proto::render_value(sh);
    (void)proto::render_value(status);
  };

  proto::LineFramer framer(1024);
  try {
    size_t at = 0;
    for (;;) {
      while (auto line = framer.next()) handle(*line, dispatcher);
      if (at == size) break;
      auto room = framer.prepare();
      const size_t n = std::min({room.size(), step, size - at});
      std::memcpy(room.data(), data + at, n);
      framer.commit(n);
      at += n;
    }
    if (!framer.rest().empty()) handle(framer.rest(), dispatcher);
  } catch (const InvalidValue&) {
    // What the client's receive loop ends on.
  }
  FUZZ_CHECK(answered + dispatcher.size() == 4);
  return 0;
}
