// The scan buffer's line reader on arbitrary file contents, through what the
// kiosk does with the file: count it, flush it while the server fails part
// way and the door buffers one more scan, flush the rest.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "check.hpp"

namespace {

using vantry::BufferedScan;
using vantry::CheckinResponse;
using vantry::Error;
using vantry::Result;

// The longest line the reader takes, a carriage return before the line feed
// included.
constexpr std::size_t kMaxLine = 65535;

struct Expected {
  int lines = 0;                          // lines with something in them, before the unread part
  std::optional<std::size_t> unreadFrom;  // where the first line over the limit starts
};

// What the file holds, worked out independently of the reader.
Expected expectedFor(std::string_view text) {
  Expected e;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end - pos > kMaxLine) {
      e.unreadFrom = pos;
      break;
    }
    if (end > pos && text.substr(pos, end - pos) != "\r") {
      ++e.lines;
    }
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return e;
}

// A server that takes the first `accepted` scans and is unreachable after.
class Server : public vantry::CheckinClient {
 public:
  explicit Server(std::size_t accepted) : accepted_(accepted) {}
  Result<CheckinResponse> checkinWithTimestamp(const std::string& chipCode,
                                               const std::string& scannedAt) override {
    FUZZ_CHECK(vantry::fuzz::validUtf8(chipCode));
    FUZZ_CHECK(vantry::fuzz::validUtf8(scannedAt));
    seen.push_back({chipCode, scannedAt});
    if (onFirstSend && seen.size() == 1) {
      onFirstSend();
    }
    if (seen.size() > accepted_) {
      return Error("connection refused", vantry::ErrorKind::network);
    }
    return CheckinResponse{"checkin", "", "", "", false};
  }
  std::vector<BufferedScan> seen;
  std::function<void()> onFirstSend;

 private:
  std::size_t accepted_;
};

bool sameScan(const BufferedScan& a, const BufferedScan& b) {
  return a.ChipCode == b.ChipCode && a.ScannedAt == b.ScannedAt;
}

// The buffer file of this process, in memory where the system has it.
const std::string& bufferPath() {
  static const std::string path = [] {
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/vantry-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    return dir + "/buffer.jsonl";
  }();
  return path;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantry::fuzz::asText(data, size);
  const std::string& path = bufferPath();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  vantry::ScanBuffer buffer(path);
  const Expected expected = expectedFor(text);
  const std::string tail(expected.unreadFrom ? text.substr(*expected.unreadFrom) : "");

  // Count reads up to the first line over the limit and no further.
  FUZZ_CHECK(buffer.Count() == expected.lines);

  // A flush that fails part way keeps the unsent scans, then the unread part
  // byte for byte, then the scan added while it sent; the next flush sends
  // exactly those scans.
  const BufferedScan late{"4242", "2030-01-01T00:00:00Z"};
  const std::chrono::system_clock::time_point lateAt =
      std::chrono::sys_days{std::chrono::year{2030} / std::chrono::January / 1};
  const std::string lateLine = R"({"chip_code":"4242","scanned_at":"2030-01-01T00:00:00Z"})"
                               "\n";
  Server flaky(size % 4);
  flaky.onFirstSend = [&] { FUZZ_CHECK(buffer.Add(late.ChipCode, lateAt).has_value()); };
  const vantry::FlushResult first = buffer.Flush(flaky);
  FUZZ_CHECK(!first.err);
  const bool added = !flaky.seen.empty();
  // The line is within reach unless it lies behind a line over the limit.
  const bool reachable = added && !expected.unreadFrom;
  const int kept = buffer.Count();
  Server up(SIZE_MAX);
  const vantry::FlushResult second = buffer.Flush(up);
  FUZZ_CHECK(!second.err);
  FUZZ_CHECK(first.sent + static_cast<int>(up.seen.size()) <= expected.lines + (reachable ? 1 : 0));
  FUZZ_CHECK(kept == first.remaining && kept == static_cast<int>(up.seen.size()));
  FUZZ_CHECK(second.sent == kept && second.remaining == 0);
  if (flaky.seen.size() > static_cast<std::size_t>(first.sent)) {
    FUZZ_CHECK(!up.seen.empty() && sameScan(up.seen.front(), flaky.seen.back()));
  }
  if (reachable) {
    FUZZ_CHECK(!up.seen.empty() && sameScan(up.seen.back(), late));
  }
  // Behind an unread part, the added line starts a line of its own.
  std::string unreadLeft = tail;
  if (added && expected.unreadFrom) {
    if (!text.empty() && text.back() != '\n') {
      unreadLeft += '\n';
    }
    unreadLeft += lateLine;
  }
  const std::optional<std::string> left = readFile(path);
  FUZZ_CHECK(left ? expected.unreadFrom && *left == unreadLeft : !expected.unreadFrom);
  return 0;
}
