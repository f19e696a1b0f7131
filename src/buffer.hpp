// The scan buffer: scans that could not be sent, kept as JSON lines on disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "error/error.hpp"

namespace vantry {

struct BufferedScan {
  std::string ChipCode;
  std::string ScannedAt;
};

struct FlushResult {
  int sent = 0;
  int remaining = 0;
  std::optional<Error> err;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class ScanBuffer {
 public:
  explicit ScanBuffer(std::string filePath, WallClock clock = std::chrono::system_clock::now);

  Status Add(const std::string& chipCode);
  // The scan with the time it was made, which may be well before this call.
  Status Add(const std::string& chipCode, std::chrono::system_clock::time_point scannedAt);
  int Count();
  FlushResult Flush(CheckinClient& client);

  const std::string& path() const { return filePath_; }

 private:
  Status add(const std::string& chipCode,
             std::optional<std::chrono::system_clock::time_point> scannedAt);

  std::mutex mu_;
  const std::string filePath_;
  const WallClock clock_;
};

// The buffer at $TMPDIR (or /tmp) + "/vantry-checkin-buffer.jsonl", cleaned.
std::shared_ptr<ScanBuffer> newScanBuffer();
// The same for a given TMPDIR value (empty: /tmp), without reading the environment.
std::shared_ptr<ScanBuffer> newScanBuffer(std::string_view tmpdir,
                                          WallClock clock = std::chrono::system_clock::now);

// The buffer file's path for a TMPDIR value (empty: /tmp), cleaned lexically.
std::string bufferPathFor(std::string_view tmpdir);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, fraction dropped.
std::string formatScanTime(std::chrono::system_clock::time_point t);

}  // namespace vantry
