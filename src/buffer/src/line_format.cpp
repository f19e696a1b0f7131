#include "line_format.hpp"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "error/strprintf.hpp"
#include "json/writer.hpp"
#include "utf8/utf8.hpp"

namespace vantry::buffer {
namespace {

// The scan's place on its boot's steady clock, when the line holds one
// whole: a boot identity and a count of milliseconds. Anything less leaves
// the scan with its stored time, as a line of an earlier version.
std::optional<clock::BootStamp> decodeBootStamp(const nlohmann::json& doc) {
  const auto id = doc.find("boot_id");
  const auto since = doc.find("since_boot_ms");
  if (id == doc.end() || since == doc.end() || !id->is_string() || !since->is_number_integer()) {
    return std::nullopt;
  }
  const auto ms = since->get<std::int64_t>();
  std::string bootId = id->get<std::string>();
  if (bootId.empty() || ms < 0) {
    return std::nullopt;
  }
  return clock::BootStamp{std::move(bootId), std::chrono::milliseconds(ms)};
}

}  // namespace

std::string encodeLine(const BufferedScan& scan) {
  std::string line;
  if (scan.bootStamp) {
    line = json::stringObject({{"chip_code", scan.chipCode},
                               {"scanned_at", scan.scannedAt},
                               {"boot_id", scan.bootStamp->bootId}});
    line.pop_back();
    line += strprintf(",\"since_boot_ms\":%lld}",
                      static_cast<long long>(scan.bootStamp->sinceBoot.count()));
  } else {
    line = json::stringObject({{"chip_code", scan.chipCode}, {"scanned_at", scan.scannedAt}});
  }
  if (!scan.key.empty()) {
    line.pop_back();
    line += ",\"idempotency_key\":";
    json::appendString(line, scan.key);
    line.push_back('}');
  }
  line.push_back('\n');
  return line;
}

bool validKey(const std::string& key) {
  constexpr std::size_t kMaxKey = 64;
  if (key.empty() || key.size() > kMaxKey) {
    return false;
  }
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A hand-edited line may hold bytes that are not UTF-8, which the JSON reader
// rejects; they are read as U+FFFD instead, as the writer would have stored
// them.
std::optional<BufferedScan> decodeLine(std::string_view line) {
  const auto doc = nlohmann::json::parse(utf8::sanitize(line), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  BufferedScan scan;
  const std::pair<const char*, std::string*> fields[] = {{"chip_code", &scan.chipCode},
                                                         {"scanned_at", &scan.scannedAt}};
  for (const auto& [key, field] : fields) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
      continue;
    }
    if (!it->is_string()) {
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  scan.bootStamp = decodeBootStamp(doc);
  if (const auto key = doc.find("idempotency_key");
      key != doc.end() && key->is_string() && validKey(key->get<std::string>())) {
    scan.key = key->get<std::string>();
  }
  return scan;
}

std::string rewrittenLine(const BufferedScan& scan, const std::string& asRead) {
  std::string line = encodeLine(scan);
  if (line.size() - 1 > kMaxLine) {
    line = asRead + "\n";
  }
  return line;
}

}  // namespace vantry::buffer
