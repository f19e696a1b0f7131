/*
 * Turns HTTP date text into a system clock time and back. Parsing cuts the text into words, tells
 * the forms apart by the number of words, and hands day, month, year and time to one shared step
 * in the order that step expects. That step checks each piece before adding them up, and any
 * failure comes back as an empty optional. Formatting goes the other way by calendar arithmetic,
 * using the same name tables. No state is kept between calls.
 */
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clocks.hpp"
#include "error/error.hpp"
#include "error/strprintf.hpp"

namespace vantry::clock {

namespace {

// The position carries meaning: index 0 is January, so parsing adds one to it and formatting takes
// one off.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because weekday::c_encoding(), which indexes this table, counts Sunday as 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

bool allDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool allLetters(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (const char c : s) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

// Checks neither characters nor overflow, so callers first make sure of digits, at most four of
// them.
int number(std::string_view s) {
  int n = 0;
  for (const char c : s) {
    n = n * 10 + (c - '0');
  }
  return n;
}

// Equal length is required first, which keeps b[i] in range and means "November" does not match
// "Nov".
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// 1 to 12, or 0 for no month name.
unsigned monthOf(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equalNoCase(s, kMonths[i])) {
      return static_cast<unsigned>(i + 1);
    }
  }
  return 0;
}

// The words of a date: white space, commas and the dashes of the old
// two-digit-year form all separate.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '-' || c == '\r' || c == '\n';
  };
  // Stops at seven words, one more than the longest form has, so overlong text fails the count
  // without being split to its end. The views point into the caller's text.
  while (i < text.size() && out.size() <= 6) {
    while (i < text.size() && separator(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !separator(text[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

std::optional<std::chrono::seconds> timeOfDay(std::string_view s) {
  // The length test comes first so that the indexing and the substr calls stay in range.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !allDigits(s.substr(0, 2)) ||
      !allDigits(s.substr(3, 2)) || !allDigits(s.substr(6, 2))) {
    return std::nullopt;
  }
  const int h = number(s.substr(0, 2));
  const int m = number(s.substr(3, 2));
  const int sec = number(s.substr(6, 2));
  // A leap second (":60") is taken as the last second of its minute.
  if (h > 23 || m > 59 || sec > 60) {
    return std::nullopt;
  }
  // "08:49:37" gives 28800 + 2940 + 37 = 31777 seconds; "23:59:60" gives the same as "23:59:59".
  return std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec > 59 ? 59 : sec);
}

std::optional<std::chrono::system_clock::time_point> assemble(std::string_view dayText,
                                                              std::string_view monthText,
                                                              std::string_view yearText,
                                                              std::string_view timeText) {
  using namespace std::chrono;
  if (!allDigits(dayText) || dayText.size() > 2 || !allDigits(yearText) ||
      (yearText.size() != 2 && yearText.size() != 4)) {
    return std::nullopt;
  }
  int y = number(yearText);
  if (yearText.size() == 2) {
    // Two digits pivot at 70: "94" becomes 1994, "69" becomes 2069.
    y += y < 70 ? 2000 : 1900;
  }
  const unsigned mon = monthOf(monthText);
  const year_month_day ymd{year{y}, month{mon}, day{static_cast<unsigned>(number(dayText))}};
  const auto tod = timeOfDay(timeText);
  // ok() also refuses days the month lacks, such as 30 Feb, or 29 Feb outside a leap year.
  if (mon == 0 || !ymd.ok() || !tod) {
    return std::nullopt;
  }
  return sys_days{ymd} + *tod;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  const std::vector<std::string_view> w = words(text);
  // The weekday only has to be letters; it is not compared with the date.
  if (w.empty() || !allLetters(w[0])) {
    return std::nullopt;
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT".
  if (w.size() == 6 && w[5] == "GMT") {
    return assemble(w[1], w[2], w[3], w[4]);
  }
  // "Sun Nov  6 08:49:37 1994".
  if (w.size() == 5) {
    return assemble(w[2], w[1], w[4], w[3]);
  }
  return std::nullopt;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds down before 1970 too: half a second before the epoch prints
  // as 23:59:59 on 31 Dec 1969.
  const auto secs = floor<seconds>(t);
  const auto dayPoint = floor<days>(secs);
  const year_month_day ymd{dayPoint};
  const hh_mm_ss hms{secs - dayPoint};
  const weekday wd{dayPoint};
  return strprintf(
      "%s, %02u %s %04d %02d:%02d:%02d GMT", std::string(kWeekdays[wd.c_encoding()]).c_str(),
      static_cast<unsigned>(ymd.day()),
      std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]).c_str(),
      static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
}

}  // namespace vantry::clock
