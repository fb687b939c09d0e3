// What the fuzz targets share: a failed property aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Unlike assert, this still checks when NDEBUG is defined. The do/while makes it one statement, so
// it can stand unbraced under an if.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace zut::fuzz {

// Changes ASCII letters only, whatever the locale: "ZUT1Q" becomes "zut1q", and bytes above 127
// stay as they are.
inline std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace zut::fuzz
