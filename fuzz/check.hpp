// What the fuzz targets share: a failed invariant aborts with its text, which
// libFuzzer reports as a crash and saves the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "utf8/utf8.hpp"

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace vantry::fuzz {

// Calls fn; an exception escaping a decoder is a bug of its own, reported
// with its text rather than as a bare std::terminate.
template <typename Fn>
auto noThrow(const char* what, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s threw: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s threw a non-standard exception\n", what);
  }
  std::abort();
}

inline bool validUtf8(std::string_view s) {
  return utf8::sanitize(s) == s;
}

inline std::string_view asText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vantry::fuzz
