// The JSON codec every layer shares: the value type, a writer with ASCII-only escapes, the text
// users see for a value, and a parser with depth and memory limits for text from outside (server
// replies, the devnet's requests, files). The functions keep the namespace `proto`, where the
// protocol first had them.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zut {

using Json = nlohmann::ordered_json;

namespace proto {

// JSON text with ", " and ": " separators and ASCII-only escapes; appended to `out`.
void write_json(std::string& out, const Json& value);
// One JSON string (quotes included) with ASCII-only escapes; appended to `out`. Bytes that are
// not UTF-8 are written as U+FFFD.
void write_json_string(std::string& out, std::string_view s);

// The text users see for a server value: a string as its characters, containers with
// single-quoted strings on one line, e.g. {'code': 1, 'message': 'M'}.
[[nodiscard]] std::string render_value(const Json& value);

// JSON's "is set" test for an error member: null, false, 0, "", [] and {} are unset.
[[nodiscard]] bool is_set(const Json& value);

// Deepest nesting of arrays and objects a parsed value may have. Deeper text is refused rather
// than risk the recursive parts of the JSON library (copy, compare, dump).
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

// Byte offset of the first invalid UTF-8 sequence, or npos when the text is valid.
[[nodiscard]] size_t utf8_error_at(std::string_view text);

}  // namespace proto
}  // namespace zut
