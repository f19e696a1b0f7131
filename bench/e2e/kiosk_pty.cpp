/*
 * Drives a program in a pseudo-terminal through a PtyProcess and reads its resource use from
 * Linux's /proc. Both constructors end in the one that starts the process; after that, typing,
 * waiting and draining all go to that same process. waitFor scans the output gathered so far, so a
 * caller takes outputSize before typing and passes it as the offset, which keeps older text from
 * matching.
 */
#include "kiosk_pty.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/pty_process.hpp"

namespace vantry::bench {

namespace {

// The stream closes on return, so the file is complete before the process that reads it starts.
// The text in `more` lands after the password's line break and has to be whole YAML lines.
std::string writeConfig(const std::string& dir,
                        const std::string& endpoint,
                        const std::string& more) {
  const std::string config = dir + "/config.yaml";
  std::ofstream cfg(config);
  cfg << "endpoint: \"" << endpoint << "\"\nusername: door\npassword: secret\n" << more;
  return config;
}

}  // namespace

KioskPty::KioskPty(const std::string& binary,
                   const std::string& dir,
                   const std::string& endpoint,
                   const std::string& moreConfig)
    : KioskPty(binary, {"-config", writeConfig(dir, endpoint, moreConfig)}, dir) {}

KioskPty::KioskPty(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::string& dir) {
  testing::PtyProcess::Options options;
  // Made absolute against the caller's working folder, because the child gets dir as its own and a
  // relative path would point elsewhere there.
  options.program = std::filesystem::absolute(program).string();
  options.args = args;
  options.env = {"TERM=xterm-256color", "HOME=" + dir, "TMPDIR=" + dir, "PATH=/usr/bin:/bin"};
  options.cwd = dir;
  options.emulateScreen = false;
  pty_ = std::make_unique<testing::PtyProcess>(options);
}

// Defined here because destroying the unique_ptr needs the complete PtyProcess, which the header
// only declares.
KioskPty::~KioskPty() = default;

pid_t KioskPty::pid() const {
  return pty_->pid();
}

std::size_t KioskPty::outputSize() const {
  return pty_->output().size();
}

std::string KioskPty::tail(std::size_t n) const {
  const std::string out = pty_->output();
  return out.size() > n ? out.substr(out.size() - n) : out;
}

void KioskPty::type(std::string_view bytes) {
  pty_->type(bytes);
}

void KioskPty::drain() {
  pty_->drain();
}

Clock::time_point KioskPty::waitFor(std::string_view needle,
                                    std::size_t from,
                                    std::chrono::milliseconds timeout) {
  const bool found = pty_->waitFor(
      [&](const testing::PtyProcess& p) {
        const std::string& out = p.output();
        if (out.find(needle, from) != std::string::npos) {
          return true;
        }
        // Only the tail can complete the needle; searching from just before
        // it keeps a long output cheap to scan.
        if (out.size() > from + needle.size()) {
          // With a 16-byte needle and 500 bytes read without a match, the next search starts at
          // 484. A needle split between two reads is still found, since its first part lies within
          // those last 16 bytes.
          from = out.size() - needle.size();
        }
        return false;
      },
      timeout);
  // The clock is read once the wait has returned; the zero time point is kept for a time-out.
  return found ? Clock::now() : Clock::time_point{};
}

bool KioskPty::quit(std::chrono::milliseconds timeout) {
  type("\x1b");
  return pty_->waitExit(timeout).has_value();
}

std::chrono::microseconds KioskPty::cpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14, stime 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::chrono::microseconds(-1);
  }
  // Skips the parenthesis and the blank after it, so the first field read is number 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::stoll(field);
    } else if (i == 15) {
      stime = std::stoll(field);
    }
  }
  const long hz = sysconf(_SC_CLK_TCK);
  // Ticks to microseconds: 7 ticks at 100 per second give 70,000. Multiplying before dividing
  // keeps the fraction of a second.
  return std::chrono::microseconds((utime + stime) * 1'000'000 / hz);
}

std::chrono::nanoseconds KioskPty::schedTime() const {
  long long total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid()) + "/task";
  std::error_code ec;
  // With the error code, an unreadable folder gives an empty loop and a total of 0 instead of an
  // exception. A thread that ends before its file is read adds nothing.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long onCpu = 0;
    if (in >> onCpu) {
      total += onCpu;
    }
  }
  return std::chrono::nanoseconds(total);
}

long peakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // stol skips the blanks after the colon and stops at the unit.
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

}  // namespace vantry::bench
