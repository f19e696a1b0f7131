// The kiosk binary in a pseudo-terminal, read as raw bytes: the benchmarks
// look for a verdict's text in what the kiosk writes, so no terminal emulator
// runs inside a measured interval.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::testing {
class PtyProcess;
}

namespace vantry::bench {

using Clock = std::chrono::steady_clock;

class KioskPty {
 public:
  // Writes a configuration for endpoint (and the YAML lines of moreConfig)
  // into dir and starts the kiosk there, with dir as its HOME and TMPDIR.
  KioskPty(const std::string& binary,
           const std::string& dir,
           const std::string& endpoint,
           const std::string& moreConfig = "");
  // Any other program in the same kind of terminal, with dir as its HOME,
  // TMPDIR and working folder.
  KioskPty(const std::string& program,
           const std::vector<std::string>& args,
           const std::string& dir);
  ~KioskPty();  // kills the kiosk if it still runs
  KioskPty(const KioskPty&) = delete;
  KioskPty& operator=(const KioskPty&) = delete;

  pid_t pid() const;
  void type(std::string_view bytes);
  // The last `n` bytes of its output, for a report of what went wrong.
  std::string tail(std::size_t n) const;

  // Reads output until needle appears at or after offset `from`; the moment
  // of the read that completed it, or Clock::time_point{} on time-out.
  Clock::time_point waitFor(std::string_view needle,
                            std::size_t from,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::size_t outputSize() const;
  // Reads whatever is there without waiting, so the kiosk never blocks on a
  // full terminal.
  void drain();

  // Quits with Esc and reaps the process; false when it did not end in time.
  bool quit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // CPU time (user + system) used so far, from /proc/<pid>/stat, in clock
  // ticks of 10 ms.
  std::chrono::microseconds cpuTime() const;
  // CPU time of all the kiosk's threads from the scheduler's own accounting
  // (/proc/<pid>/task/*/schedstat), in nanoseconds: fine enough for a figure
  // well below one clock tick.
  std::chrono::nanoseconds schedTime() const;

 private:
  std::unique_ptr<testing::PtyProcess> pty_;
};

// Peak resident set size (VmHWM) of a process in KiB, 0 when unreadable.
long peakRssKiB(pid_t pid);

}  // namespace vantry::bench
