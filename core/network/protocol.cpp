#include "core/network/protocol.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "core/common.h"

namespace zut::proto {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or returns -1
// (and advances by one byte) for an invalid sequence. Strict: no overlongs, no surrogates.
int32_t decode_utf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  int32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  if (i + len > text.size()) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

void put_u16(std::string& out, uint32_t u) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(u >> shift) & 15]);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    int32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0) cp = 0xFFFD;  // bytes that are not UTF-8 cannot go on the wire as text
        if (cp >= 0x10000) {
          cp -= 0x10000;
          put_u16(out, 0xD800 + (cp >> 10));
          put_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
          put_u16(out, static_cast<uint32_t>(cp));
        }
    }
  }
  out.push_back('"');
}

void write_number(std::string& out, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned())
    out += std::to_string(v.get<int64_t>());
  else if (v.is_number_unsigned())
    out += std::to_string(v.get<uint64_t>());
  else
    out += v.dump();  // shortest round-trip form, e.g. 0.0001 or 1e-05
}

// Single-quoted form of a string inside a container; keeps the rendering on one line.
void render_quoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t cp = decode_utf8(s, i);
    auto hex_byte = [&](uint32_t b) {
      out += "\\x";
      out.push_back(HEX[(b >> 4) & 15]);
      out.push_back(HEX[b & 15]);
    };
    if (cp < 0) {
      hex_byte(static_cast<uint8_t>(s[start]));
    } else if (cp == '\'') {
      out += "\\'";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      hex_byte(static_cast<uint32_t>(cp));
    } else if (cp == 0x2028 || cp == 0x2029) {
      put_u16(out, static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('\'');
}

void render_inner(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: render_quoted(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        render_inner(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        render_quoted(out, k);
        out += ": ";
        render_inner(out, e);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: write_number(out, v); break;
    default: out += "null"; break;
  }
}

// Builds the value from parser events. Unlike the library's own builder it appends object
// members in constant time (ordered_json's lookup is linear, so a 32 MiB object of a million
// keys would take hours) and refuses nesting deeper than MAX_DEPTH.
class Builder {
 public:
  Json root;
  bool too_deep = false;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v) != nullptr; }
  bool string(std::string& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    _key = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  using Index = std::unordered_map<std::string, size_t>;
  static constexpr size_t INDEX_FROM = 16;  // members; smaller objects are searched directly

  struct Open {
    Json* value;
    std::unique_ptr<Index> index;
  };
  std::vector<Open> _stack;
  std::string _key;

  bool open(Json&& empty) {
    if (_stack.size() >= MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    Json* v = put(std::move(empty));
    _stack.push_back({v, nullptr});
    return true;
  }

  bool close() {
    _stack.pop_back();
    return true;
  }

  template <class V>
  Json* put(V&& v) {
    if (_stack.empty()) {
      root = Json(std::forward<V>(v));
      return &root;
    }
    Open& top = _stack.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    // ordered_map hides the vector's operator[]; work on the vector it is.
    auto& obj = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    // A repeated key keeps its first place and takes the last value, as JSON readers do.
    if (top.index) {
      if (auto it = top.index->find(_key); it != top.index->end()) {
        obj[it->second].second = Json(std::forward<V>(v));
        return &obj[it->second].second;
      }
    } else {
      for (auto& member : obj) {
        if (member.first == _key) {
          member.second = Json(std::forward<V>(v));
          return &member.second;
        }
      }
    }
    obj.emplace_back(_key, Json(std::forward<V>(v)));
    if (top.index) {
      top.index->emplace(std::move(_key), obj.size() - 1);
    } else if (obj.size() >= INDEX_FROM) {
      top.index = std::make_unique<Index>();
      for (size_t i = 0; i < obj.size(); ++i) top.index->emplace(obj[i].first, i);
    }
    return &obj.back().second;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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
  write_string(out, method);
  out += ", \"params\": ";
  write_json(out, params);
  out += "}\n";
  return out;
}

void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ", ";
        first = false;
        write_json(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : value.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, k);
        out += ": ";
        write_json(out, e);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: write_number(out, value); break;
    default: out += "null"; break;
  }
}

std::string render_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  render_inner(out, value);
  return out;
}

bool is_set(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::binary: return !v.get_binary().empty();
    default: return false;
  }
}

size_t utf8_error_at(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Plain ASCII runs are the common case; skip them eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    size_t at = i;
    if (decode_utf8(text, i) < 0) return at;
  }
  return std::string_view::npos;
}

std::optional<Json> parse_line(std::string_view line) {
  if (size_t bad = utf8_error_at(line); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<uint8_t>(line[bad])));
    throw InvalidValue("line is not valid UTF-8: byte " + std::string(byte) + " at position " +
                       std::to_string(bad));
  }
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  auto msg = parse_json(line);
  if (msg && !msg->is_object()) throw InvalidValue("message is not a JSON object: " + std::string(msg->type_name()));
  return msg;
}

std::optional<Json> parse_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Builder b;
  bool ok = Json::sax_parse(text.begin(), text.end(), &b);
  if (b.too_deep) throw InvalidValue("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
  if (!ok) return std::nullopt;
  return std::move(b.root);
}

std::optional<std::string_view> LineFramer::next() {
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
        Completion done = std::move(it->second);
        _pending.erase(it);
        Reply reply;
        auto err = msg.find("error");
        if (err != msg.end() && is_set(*err)) {
          reply.error = render_value(*err);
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
