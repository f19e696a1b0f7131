// The scan buffer's line reader on arbitrary file contents, through what the
// kiosk does with the file: count it, flush it while the server fails part
// way and the door buffers one more scan, flush the rest. The kiosk's clock
// is three days behind the server's, so a line stamped with this boot's
// steady clock goes out with a time re-derived from the server's.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/buffer.hpp"
#include "check.hpp"
#include "clock/utc.hpp"

namespace {

using vantry::BufferedScan;
using vantry::Error;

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

// The clocks of the run, standing still: a wall clock three days behind the
// server's, a boot that "fuzz-boot" names, unsynchronised. Corpus lines with
// that boot and a "since_boot_ms" up to kSinceBootMs are scans of this boot.
constexpr std::int64_t kSinceBootMs = 86'400'000;
const std::chrono::system_clock::time_point kWall =
    std::chrono::sys_days{std::chrono::year{2030} / std::chrono::January / 1};
const std::chrono::system_clock::time_point kServerDate = kWall + std::chrono::hours(72);

vantry::clock::Clocks fuzzClocks() {
  return vantry::clock::Clocks{
      [] { return kWall; },
      [] { return std::chrono::nanoseconds(std::chrono::milliseconds(kSinceBootMs)); },
      [] { return std::string("fuzz-boot"); },
      [] { return false; },
  };
}

// A server that takes the first `accepted` scans and is unreachable after.
class Server {
 public:
  explicit Server(std::size_t accepted) : accepted_(accepted) {}

  vantry::ScanSender sender() {
    return {[this](const std::string& chipCode, const std::string& scannedAt, const std::string&) {
              return send(chipCode, scannedAt);
            },
            [this] {
              ++asked;
              return std::optional(kServerDate);
            }};
  }

  std::vector<BufferedScan> seen;
  int asked = 0;
  std::function<void()> onFirstSend;

 private:
  vantry::Delivery send(const std::string& chipCode, const std::string& scannedAt) {
    FUZZ_CHECK(vantry::fuzz::validUtf8(chipCode));
    FUZZ_CHECK(vantry::fuzz::validUtf8(scannedAt));
    seen.push_back({chipCode, scannedAt});
    if (onFirstSend && seen.size() == 1) {
      onFirstSend();
    }
    if (seen.size() > accepted_) {
      return {vantry::Reach::failedFast, false, Error("connection refused")};
    }
    return {vantry::Reach::answered, true};
  }

  std::size_t accepted_;
};

bool sameScan(const BufferedScan& a, const BufferedScan& b) {
  return a.chipCode == b.chipCode && a.scannedAt == b.scannedAt;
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
  vantry::ScanBuffer buffer(path, std::make_shared<vantry::ScanClock>(fuzzClocks()));
  const Expected expected = expectedFor(text);
  const std::string tail(expected.unreadFrom ? text.substr(*expected.unreadFrom) : "");

  // Count reads up to the first line over the limit and no further.
  FUZZ_CHECK(buffer.count() == expected.lines);

  // A flush that fails part way keeps the unsent scans, then the unread part
  // byte for byte, then the scan added while it sent; the next flush sends
  // exactly those scans. The added scan is of this boot: it keeps its stamp
  // in the file and goes out with the server's time, not the wall clock's.
  const BufferedScan late{"4242", vantry::clock::utcSeconds(kServerDate)};
  const std::string lateLine = R"({"chip_code":"4242","scanned_at":"2030-01-01T00:00:00Z",)"
                               R"("boot_id":"fuzz-boot","since_boot_ms":86400000,)"
                               R"("idempotency_key":"fuzz-key"})"
                               "\n";
  Server flaky(size % 4);
  flaky.onFirstSend = [&] {
    FUZZ_CHECK(
        buffer
            .add(late.chipCode, kWall,
                 vantry::clock::BootStamp{"fuzz-boot", std::chrono::milliseconds(kSinceBootMs)},
                 "fuzz-key")
            .has_value());
  };
  const vantry::FlushResult first = buffer.flush(flaky.sender());
  FUZZ_CHECK(!first.err);
  const bool added = !flaky.seen.empty();
  // The line is within reach unless it lies behind a line over the limit.
  const bool reachable = added && !expected.unreadFrom;
  const int kept = buffer.count();
  Server up(SIZE_MAX);
  const vantry::FlushResult second = buffer.flush(up.sender());
  FUZZ_CHECK(!second.err);
  FUZZ_CHECK(first.sent + static_cast<int>(up.seen.size()) <= expected.lines + (reachable ? 1 : 0));
  FUZZ_CHECK(kept == first.remaining && kept == static_cast<int>(up.seen.size()));
  FUZZ_CHECK(second.sent == kept && second.remaining == 0);
  // The server's clock is asked for at most once a flush, and once an answer
  // has shown it, not again.
  FUZZ_CHECK(flaky.asked <= 1 && up.asked <= (flaky.asked == 0 ? 1 : 0));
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
