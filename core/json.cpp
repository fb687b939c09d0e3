#include "core/json.h"

#include <algorithm>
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
// keys would take hours), refuses nesting deeper than MAX_DEPTH, and counts the bytes it
// allocates so that a line of millions of tiny values ([{},{},...] costs over 20 times its
// size) is refused before it can take gigabytes. The count follows the standard library's
// layout: exact vector capacities (grown here, by doubling), strings past the small-string
// buffer, a malloc header per allocation, and what freeing the tree will take.
class Builder {
 public:
  Json root;
  bool too_deep = false;
  bool too_big = false;

  explicit Builder(size_t budget) : _budget(budget) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    saw_token(text.size());
    return put(v);
  }
  bool string(std::string& v) {
    saw_token(v.size());
    // A copy is allocated to its size; the lexer's buffer stays with the lexer for the next token.
    return charge(sizeof(std::string) + MALLOC_OVERHEAD + heap_bytes(v.size())) && put(std::string(v));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    saw_token(k.size());
    _key.assign(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr size_t INDEX_FROM = 16;  // members; smaller objects are searched directly
  static constexpr size_t MALLOC_OVERHEAD = 16;
  static inline const size_t SSO_CAPACITY = std::string().capacity();
  using Member = Json::object_t::value_type;
  using Members = Json::object_t::Container;

  struct Open {
    Json* value;
    // Open addressing over the members: 0 is empty, else position + 1. Kept at most half full.
    std::vector<size_t> index;
  };
  std::vector<Open> _stack;
  std::string _key;
  Json* _last = nullptr;  // the value put last
  size_t _budget;
  size_t _live = 0;
  size_t _longest = 0;  // longest token so far; the lexer keeps buffers of about its size

  static size_t heap_bytes(size_t string_size) {
    return string_size > SSO_CAPACITY ? string_size + 1 + MALLOC_OVERHEAD : 0;
  }

  void saw_token(size_t size) { _longest = std::max(_longest, size + 2); }

  // Whether `extra` more bytes fit: the tree so far, and the lexer's token text and decoded
  // buffer, each grown by doubling to the longest token.
  bool fits(size_t extra) {
    if (_live + extra + 4 * _longest <= _budget) return true;
    too_big = true;
    return false;
  }

  bool charge(size_t bytes) {
    if (!fits(bytes)) return false;
    _live += bytes;
    return true;
  }

  // Room for one more element, reserved here so that the capacity (and the moment both the old
  // and the new buffer are held) is known.
  template <class Vec>
  bool grow(Vec& v) {
    if (v.size() < v.capacity()) return true;
    using T = typename Vec::value_type;
    size_t old_bytes = v.capacity() ? v.capacity() * sizeof(T) + MALLOC_OVERHEAD : 0;
    size_t cap = v.capacity() ? 2 * v.capacity() : 1;
    size_t new_bytes = cap * sizeof(T) + MALLOC_OVERHEAD;
    if (!fits(new_bytes)) return false;
    v.reserve(cap);
    _live += new_bytes - old_bytes;
    return true;
  }

  bool open(Json&& empty) {
    if (_stack.size() >= MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    if (!charge(sizeof(Json::array_t) + MALLOC_OVERHEAD) || !put(std::move(empty))) return false;
    _stack.push_back({_last, {}});
    return true;
  }

  bool close() {
    _stack.pop_back();
    return true;
  }

  static size_t slot_of(const std::vector<size_t>& index, std::string_view key) {
    return std::hash<std::string_view>{}(key) & (index.size() - 1);
  }

  // The member named _key: its position, or npos.
  size_t find(const Members& obj, const std::vector<size_t>& index) const {
    if (index.empty()) {
      for (size_t i = 0; i < obj.size(); ++i)
        if (obj[i].first == _key) return i;
      return std::string::npos;
    }
    for (size_t s = slot_of(index, _key);; s = (s + 1) & (index.size() - 1)) {
      if (index[s] == 0) return std::string::npos;
      if (obj[index[s] - 1].first == _key) return index[s] - 1;
    }
  }

  // Indexes the last member, first building or doubling the index when it would be over half full.
  bool index_last(const Members& obj, std::vector<size_t>& index) {
    if (obj.size() < INDEX_FROM) return true;
    if (2 * obj.size() > index.size()) {
      size_t slots = std::max<size_t>(4 * INDEX_FROM, 2 * index.size());
      size_t new_bytes = slots * sizeof(size_t) + MALLOC_OVERHEAD;
      size_t old_bytes = index.empty() ? 0 : index.size() * sizeof(size_t) + MALLOC_OVERHEAD;
      if (!fits(new_bytes)) return false;
      std::vector<size_t> bigger(slots, 0);
      index.swap(bigger);
      for (size_t i = 0; i + 1 < obj.size(); ++i) place(obj, index, i);
      _live += new_bytes - old_bytes;
    }
    place(obj, index, obj.size() - 1);
    return true;
  }

  static void place(const Members& obj, std::vector<size_t>& index, size_t i) {
    size_t s = slot_of(index, obj[i].first);
    while (index[s] != 0) s = (s + 1) & (index.size() - 1);
    index[s] = i + 1;
  }

  template <class V>
  bool put(V&& v) {
    if (_stack.empty()) {
      root = Json(std::forward<V>(v));
      _last = &root;
      return true;
    }
    // The library frees a tree through a stack of pending values that grows by doubling: three
    // slots a value while it grows, on top of the tree. Counted now, so that freeing the value
    // (here when the parse is refused, or by whoever takes it) stays within the budget too.
    if (!charge(3 * sizeof(Json))) return false;
    Open& top = _stack.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<Json::array_t&>();
      if (!grow(arr)) return false;
      arr.emplace_back(std::forward<V>(v));
      _last = &arr.back();
      return true;
    }
    // ordered_map hides the vector's operator[]; work on the vector it is.
    auto& obj = static_cast<Members&>(top.value->get_ref<Json::object_t&>());
    // A repeated key keeps its first place and takes the last value, as JSON readers do.
    if (size_t at = find(obj, top.index); at != std::string::npos) {
      obj[at].second = Json(std::forward<V>(v));
      _last = &obj[at].second;
      return true;
    }
    if (!grow(obj) || !charge(heap_bytes(_key.size()))) return false;
    obj.emplace_back(_key, Json(std::forward<V>(v)));
    _last = &obj.back().second;
    return index_last(obj, top.index);
  }
};

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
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

void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: write_json_string(out, value.get_ref<const std::string&>()); break;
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
        write_json_string(out, k);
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

std::optional<Json> parse_json(std::string_view text) {
  return parse_json(text, MEMORY_FACTOR * text.size() + MEMORY_ALLOWANCE);
}

std::optional<Json> parse_json(std::string_view text, size_t memory_limit) {
  if (text.empty()) return std::nullopt;
  Builder b(memory_limit);
  bool ok = Json::sax_parse(text.begin(), text.end(), &b);
  if (b.too_deep) throw InvalidValue("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
  if (b.too_big) {
    if (memory_limit == MEMORY_FACTOR * text.size() + MEMORY_ALLOWANCE)
      throw InvalidValue("JSON text of " + std::to_string(text.size()) + " bytes would take more than " +
                         std::to_string(MEMORY_FACTOR) + " times its size in memory");
    throw InvalidValue("JSON text of " + std::to_string(text.size()) + " bytes would take more than " +
                       std::to_string(memory_limit) + " bytes in memory");
  }
  if (!ok) return std::nullopt;
  return std::move(b.root);
}

}  // namespace zut::proto
