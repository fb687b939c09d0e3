// Electrum wire protocol without a socket: the request writer, the text rendering of server
// values, line framing, reply parsing and the dispatcher. The client is a thin Asio shell
// around these, so tests drive them with plain strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zut {

using Json = nlohmann::ordered_json;

namespace proto {

// The request line: {"id": N, "method": "...", "params": [...]} and a line feed, pure ASCII
// (everything outside ASCII written as \uXXXX).
std::string write_request(uint64_t id, std::string_view method, const Json& params);

// JSON text with ", " and ": " separators and ASCII-only escapes; appended to `out`.
void write_json(std::string& out, const Json& value);

// The text users see for a server value: a string as its characters, containers with
// single-quoted strings on one line, e.g. {'code': 1, 'message': 'M'}.
[[nodiscard]] std::string render_value(const Json& value);

// JSON's "is set" test for an error member: null, false, 0, "", [] and {} are unset.
[[nodiscard]] bool is_set(const Json& value);

// Deepest nesting of arrays and objects a reply may have. Deeper replies end the connection
// rather than risk the recursive parts of the JSON library (copy, compare, dump).
inline constexpr size_t MAX_DEPTH = 512;

// Memory a parse may take: MEMORY_FACTOR times the text's length, plus MEMORY_ALLOWANCE so that
// short texts are never refused. Millions of tiny values ([{},{},...]) would take over 20 times
// the text; the replies servers really send (lists of objects with hex strings) take under 5.
inline constexpr size_t MEMORY_FACTOR = 8;
inline constexpr size_t MEMORY_ALLOWANCE = 64 * 1024;

// Parses JSON text with the same depth and memory limits: nullopt when it is not JSON,
// InvalidValue when it is nested deeper than MAX_DEPTH or its value would take more memory than
// MEMORY_FACTOR times its length plus MEMORY_ALLOWANCE (the parse stops there).
[[nodiscard]] std::optional<Json> parse_json(std::string_view text);
// The same with a memory bound of its own, in bytes, for text whose size is bounded otherwise.
[[nodiscard]] std::optional<Json> parse_json(std::string_view text, size_t memory_limit);

// Parses one line read from the server (without its line feed):
//  - not valid UTF-8, nested deeper than MAX_DEPTH, over the memory limit of parse_json, or
//    valid JSON that is not an object: throws InvalidValue (the receive loop ends with
//    "{kind}: {message}");
//  - blank or not JSON: returns nullopt (the line is skipped);
//  - otherwise the object.
[[nodiscard]] std::optional<Json> parse_line(std::string_view line);

// Byte offset of the first invalid UTF-8 sequence, or npos when the text is valid.
[[nodiscard]] size_t utf8_error_at(std::string_view text);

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
