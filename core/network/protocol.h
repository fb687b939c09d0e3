// Electrum wire protocol without a socket: the request writer, line framing, reply parsing and
// the dispatcher, over the JSON codec of core/json.h. The client is a thin Asio shell around
// these, so tests drive them with plain strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace zut {

namespace proto {

// The request line: {"id": N, "method": "...", "params": [...]} and a line feed, pure ASCII
// (everything outside ASCII written as \uXXXX).
std::string write_request(uint64_t id, std::string_view method, const Json& params);

// Parses one line read from the server (without its line feed):
//  - not valid UTF-8, nested deeper than MAX_DEPTH, over the memory limit of parse_json, or
//    valid JSON that is not an object: throws InvalidValue (the receive loop ends with
//    "{kind}: {message}");
//  - blank or not JSON: returns nullopt (the line is skipped);
//  - otherwise the object.
[[nodiscard]] std::optional<Json> parse_line(std::string_view line);

// Splits a byte stream into lines of at most `limit` bytes before the line feed. The buffer
// never holds more than limit + 1 bytes of an unfinished line.
class LineFramer {
 public:
  explicit LineFramer(size_t limit) : _limit(limit) {}

  // Next complete line without its line feed, valid until the next call of any member; nullopt
  // when more bytes are needed. Throws InvalidValue once an unfinished line exceeds the limit.
  std::optional<std::string_view> next();
  // Where to read more bytes into; only when next() returned nullopt.
  std::span<char> prepare();
  void commit(size_t n);
  // At end of stream: the last line when it had no line feed (empty when none).
  std::string_view rest() const;

  size_t limit() const { return _limit; }

 private:
  static constexpr size_t CHUNK = 64 * 1024;
  size_t _limit;
  std::vector<char> _buf;
  size_t _begin = 0;    // start of the unfinished line
  size_t _end = 0;      // end of the bytes read
  size_t _scanned = 0;  // bytes after _begin known to hold no line feed
  bool _consume = false;
};

// The outcome of a reply for a waiting request.
struct Reply {
  std::optional<Json> result;        // absent when the reply has no "result" member
  std::optional<std::string> error;  // rendered "error" member when it is set
};

// Matches replies to waiting requests by id and passes notifications on.
class Dispatcher {
 public:
  using Completion = std::function<void(Reply)>;

  std::function<void(const Json& header)> on_header;
  std::function<void(const Json& scripthash, const Json& status)> on_address;

  void add(uint64_t id, Completion done) { _pending.emplace(id, std::move(done)); }
  bool remove(uint64_t id) { return _pending.erase(id) > 0; }
  bool contains(uint64_t id) const { return _pending.count(id) > 0; }
  size_t size() const { return _pending.size(); }

  // Routes one parsed message (an object). Callback failures propagate to the caller.
  void dispatch(Json msg);

 private:
  std::unordered_map<uint64_t, Completion> _pending;
};

}  // namespace proto
}  // namespace zut
