// UTC wall-clock times as RFC 3339 text.
#pragma once

#include <chrono>
#include <string>

#include "error/error.hpp"
#include "error/strprintf.hpp"

namespace vantry::clock {

// "YYYY-MM-DDTHH:MM:SSZ", the fraction of the second dropped. Civil-calendar
// arithmetic on the clock's own 64-bit count, with no time_t on the way, so
// the text stays right past 2038 on a board whose time_t has 32 bits.
inline std::string utcSeconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return strprintf("%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()));
}

}  // namespace vantry::clock
