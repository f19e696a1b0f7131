// A buffered scan's time as its line stores it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "buffer/buffer.hpp"
#include "clock/utc.hpp"

namespace vantry {

std::string formatScanTime(std::chrono::system_clock::time_point t) {
  return clock::utcSeconds(t);
}

std::optional<std::chrono::system_clock::time_point> parseScanTime(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DDTHH:MM:SSZ": digits at every place but the separators.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // Compared before the loop, so that text[i] stays inside the text for every place of the shape.
  if (text.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  // Only digits are left at the places it is asked for, so no sign needs handling: num(5, 2) on
  // "2024-03-09T08:15:00Z" takes '0', then 0 * 10 + 3, and gives 3.
  const auto num = [text](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  const int h = num(11, 2);
  const int m = num(14, 2);
  const int s = num(17, 2);
  // Digits alone still let through 2023-02-29 or hour 24; ok() refuses the first, the comparisons
  // the second. A leap second written as :60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  return system_clock::time_point(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
}

std::optional<std::chrono::duration<double>> waitedFor(const BufferedScan& scan,
                                                       const clock::Clocks& clocks) {
  // Tried first because setting the wall clock does not shift a count since boot. The count means
  // something within one boot only, and two empty ids would not prove that.
  if (scan.bootStamp && !scan.bootStamp->bootId.empty() &&
      scan.bootStamp->bootId == clocks.bootId()) {
    return clocks.sinceBoot() - scan.bootStamp->sinceBoot;
  }
  // The result is negative when the wall clock has been set back to before the scan time.
  if (const auto at = parseScanTime(scan.scannedAt)) {
    return clocks.wall() - *at;
  }
  return std::nullopt;
}

}  // namespace vantry
