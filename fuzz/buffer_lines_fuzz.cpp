// The scan buffer's line reader on arbitrary file contents, through what the
// kiosk does with the file: count it, flush it while the server fails part
// way, flush the rest.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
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
    if (seen.size() > accepted_) {
      return Error("connection refused", vantry::ErrorKind::network);
    }
    return CheckinResponse{"checkin", "", "", "", false};
  }
  std::vector<BufferedScan> seen;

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
  // byte for byte; the next flush sends exactly those scans.
  Server flaky(size % 4);
  const vantry::FlushResult first = buffer.Flush(flaky);
  FUZZ_CHECK(!first.err);
  const int kept = buffer.Count();
  Server up(SIZE_MAX);
  const vantry::FlushResult second = buffer.Flush(up);
  FUZZ_CHECK(!second.err);
  FUZZ_CHECK(first.sent + static_cast<int>(up.seen.size()) <= expected.lines);
  FUZZ_CHECK(kept == first.remaining && kept == static_cast<int>(up.seen.size()));
  FUZZ_CHECK(second.sent == kept && second.remaining == 0);
  if (flaky.seen.size() > static_cast<std::size_t>(first.sent)) {
    FUZZ_CHECK(!up.seen.empty() && sameScan(up.seen.front(), flaky.seen.back()));
  }
  const std::optional<std::string> left = readFile(path);
  FUZZ_CHECK(left ? expected.unreadFrom && *left == tail : !expected.unreadFrom);
  return 0;
}
