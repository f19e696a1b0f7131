/*
 * A single thread serves both terminal and network: poll waits for input or the end of a card,
 * bytes gather in chip until a carriage return, and the post runs inline, so keys typed meanwhile
 * wait in the terminal. Only cardUntil tells the two screens apart. Raw mode is set before the
 * first prompt, because a harness may type as soon as it sees that text.
 */
#include "bare_kiosk.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "raw_curl.hpp"

namespace vantry::bench {
namespace {

using Clock = std::chrono::steady_clock;

void put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int bareKioskMain(const std::string& url) {
  // Raw input as the kiosk reads it; output processing stays on, as there.
  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) == 0) {
    // With ICRNL off, Enter arrives as the '\r' the loop tests for, not as '\n'.
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  RawCurl raw(url);
  std::string chip;
  Clock::time_point cardUntil = Clock::time_point::max();  // none shown
  put("Scan your tag...\r\n");
  for (;;) {
    int timeoutMs = -1;
    if (cardUntil != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(cardUntil - Clock::now());
      // An overdue card would give a negative number, which poll takes as no time limit; 0 makes
      // it return at once.
      timeoutMs = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, timeoutMs) == 0) {
      cardUntil = Clock::time_point::max();
      put("\x1b[2J\x1b[HScan your tag...\r\n");
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      return 0;
    }
    for (const char c : std::string_view(buf, static_cast<std::size_t>(n))) {
      if (c == '\x1b') {
        return 0;
      }
      if (c != '\r') {
        chip.push_back(c);
        continue;
      }
      const bool ok = raw.post(nlohmann::json{{"chip_code", chip}}.dump());
      chip.clear();
      // With exceptions off, a malformed answer becomes a discarded value, which is no object and
      // leaves the name empty.
      const auto answer = nlohmann::json::parse(raw.answer(), nullptr, false);
      const std::string name = answer.is_object() ? answer.value("name", std::string()) : "";
      put(ok ? "\x1b[2J\x1b[HCHECKED IN " + name + "\r\n" : "\x1b[2J\x1b[HNo answer\r\n");
      cardUntil = Clock::now() + std::chrono::seconds(5);
    }
  }
}

}  // namespace vantry::bench
