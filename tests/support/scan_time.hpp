// Reading back the scan times the kiosk writes ("2026-01-02T03:04:05Z").
#pragma once

#include <chrono>
#include <string>

namespace vantry::testing {

// "2026-01-02T03:04:05Z" as a point in time.
inline std::chrono::system_clock::time_point parseScanTime(const std::string& text) {
  using namespace std::chrono;
  const auto field = [&text](std::size_t pos, std::size_t len) {
    return std::stoi(text.substr(pos, len));
  };
  const sys_days day = year{field(0, 4)} / month{static_cast<unsigned>(field(5, 2))} /
                       std::chrono::day{static_cast<unsigned>(field(8, 2))};
  return day + hours{field(11, 2)} + minutes{field(14, 2)} + seconds{field(17, 2)};
}

}  // namespace vantry::testing
