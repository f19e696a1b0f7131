// Lexical path handling: what a path names, worked out from its text alone,
// never from the disk.
#pragma once

#include <string>
#include <vector>

namespace vantry::posix {

// Repeated separators collapse, "." elements go, "name/.." pairs go, a
// trailing separator goes; "." for an empty result. A rooted path never
// climbs above "/", a relative one may keep leading "..".
inline std::string cleanPath(const std::string& path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part != "..") {
      parts.push_back(std::move(part));
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(std::move(part));
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i > 0 ? "/" : "") + parts[i];
  }
  return out.empty() ? "." : out;
}

// The directory that holds path: everything before its last separator,
// cleaned; "." when there is no separator.
inline std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace vantry::posix
