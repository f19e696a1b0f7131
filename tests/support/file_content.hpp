// A whole file's bytes, read or written in one call.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vantry::testing {

// The file's bytes; empty when it can't be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces (or creates) the file with exactly these bytes.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace vantry::testing
