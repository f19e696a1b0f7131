/*
 * Formats in two passes, the first only measuring, so the string gets exactly the length needed; a
 * formatting error gives an empty string.
 */
#include "error/strprintf.hpp"

#include <cstdarg>
#include <cstdio>

namespace vantry {

std::string vstrprintf(const char* format, va_list args) {
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrprintf(format, args);
  va_end(args);
  return out;
}

}  // namespace vantry
