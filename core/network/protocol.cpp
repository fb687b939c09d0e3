/*
 * Turns a connection's bytes into messages and requests into lines. Received bytes go into the
 * span from prepare() and are counted by commit(); next() then cuts out one line per call until it
 * returns nullopt, and only then may prepare() run again. parse_line() makes of a line the object
 * that dispatch() needs, which completes the pending request with its id or else goes to a
 * notification callback.
 */
#include "core/network/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/common.h"

namespace zut::proto {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Pending requests are keyed by unsigned ids, so an id sent back as 7 or 7.0 finds request 7,
// while -1, 7.5 and "7" match none. The upper bound is 2 to the 64th, from which on the cast would
// be undefined.
std::optional<uint64_t> id_key(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer()) {
    int64_t v = id.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (id.is_number_float()) {
    double d = id.get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string write_request(uint64_t id, std::string_view method, const Json& params) {
  std::string out = "{\"id\": ";
  out += std::to_string(id);
  out += ", \"method\": ";
  write_json_string(out, method);
  out += ", \"params\": ";
  write_json(out, params);
  out += "}\n";
  return out;
}

// Text that is not JSON gives nullopt, but bad UTF-8 and JSON other than an object throw. The
// UTF-8 test precedes trimming so that the position counts from the start of the line as received.
std::optional<Json> parse_line(std::string_view line) {
  if (size_t bad = utf8_error_at(line); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<uint8_t>(line[bad])));
    throw InvalidValue("line is not valid UTF-8: byte " + std::string(byte) + " at position " + std::to_string(bad));
  }
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  auto msg = parse_json(line);
  if (msg && !msg->is_object()) throw InvalidValue("message is not a JSON object: " + std::string(msg->type_name()));
  return msg;
}

std::optional<std::string_view> LineFramer::next() {
  // The last line is skipped only now, because its view points into the buffer. With "ab", a line
  // feed and "cd" buffered, the first call gives "ab"; the second moves `_begin` to 3, records 2
  // scanned bytes and returns nullopt, so the next search starts at new data.
  if (_consume) {
    _begin += _scanned + 1;
    _scanned = 0;
    _consume = false;
  }
  const char* base = _buf.data();
  size_t from = _begin + _scanned;
  if (from < _end) {
    if (const void* nl = std::memchr(base + from, '\n', _end - from)) {
      size_t len = static_cast<const char*>(nl) - (base + _begin);
      if (len > _limit) throw InvalidValue("line longer than " + std::to_string(_limit) + " bytes");
      _scanned = len;
      _consume = true;
      return std::string_view(base + _begin, len);
    }
  }
  _scanned = _end - _begin;
  if (_scanned > _limit) throw InvalidValue("line longer than " + std::to_string(_limit) + " bytes");
  return std::nullopt;
}

std::span<char> LineFramer::prepare() {
  size_t partial = _end - _begin;
  if (partial == 0 && _buf.capacity() > 4 * CHUNK) {
    // After a huge line, give its memory back rather than keep it for the connection's life.
    std::vector<char>().swap(_buf);
  } else if (_begin > 0) {
    std::memmove(_buf.data(), _buf.data() + _begin, partial);
  }
  _begin = 0;
  _end = partial;
  // The extra byte is for the line feed of a line exactly `_limit` long. The subtraction cannot
  // wrap as long as next() ran first, since it throws once an unfinished line exceeds `_limit`.
  size_t room = std::min(CHUNK, _limit + 1 - partial);
  size_t need = _end + room;
  if (need > _buf.capacity()) _buf.reserve(std::min(_limit + 1, std::max(need, 2 * _buf.capacity())));
  if (need > _buf.size()) _buf.resize(need);
  return {_buf.data() + _end, room};
}

void LineFramer::commit(size_t n) { _end += n; }

std::string_view LineFramer::rest() const { return {_buf.data() + _begin, _end - _begin}; }

void Dispatcher::dispatch(Json msg) {
  if (auto id = msg.find("id"); id != msg.end()) {
    if (auto key = id_key(*id)) {
      if (auto it = _pending.find(*key); it != _pending.end()) {
        // The entry is erased before its completion runs, so the completion may itself change
        // `_pending`, and a repeated reply finds no request.
        Completion done = std::move(it->second);
        _pending.erase(it);
        Reply reply;
        auto err = msg.find("error");
        if (err != msg.end() && is_set(*err)) {
          reply.error = printable(render_value(*err));  // shown to the user as it is
        } else if (auto res = msg.find("result"); res != msg.end()) {
          reply.result = std::move(*res);
        }
        done(std::move(reply));
        return;
      }
    }
  }
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) return;
  const std::string& method = m->get_ref<const std::string&>();
  auto p = msg.find("params");
  if (p == msg.end() || !p->is_array()) return;  // absent means [], which passes nothing on
  if (method == "blockchain.headers.subscribe") {
    if (on_header && !p->empty()) on_header((*p)[0]);
  } else if (method == "blockchain.scripthash.subscribe") {
    if (on_address && p->size() >= 2) on_address((*p)[0], (*p)[1]);
  }
}

}  // namespace zut::proto
