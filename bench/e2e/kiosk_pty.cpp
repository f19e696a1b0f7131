#include "kiosk_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantry::bench {

KioskPty::KioskPty(const std::string& binary, const std::string& dir, const std::string& endpoint) {
  const std::string config = dir + "/config.yaml";
  {
    std::ofstream cfg(config);
    cfg << "endpoint: \"" << endpoint << "\"\nusername: door\npassword: secret\n";
  }
  std::vector<std::string> args = {std::filesystem::absolute(binary).string(), "-config", config};
  std::vector<std::string> env = {"TERM=xterm-256color", "HOME=" + dir, "TMPDIR=" + dir,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) {
    throw std::runtime_error("forkpty failed");
  }
  if (pid_ == 0) {
    if (chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

KioskPty::~KioskPty() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) {
    close(master_);
  }
}

void KioskPty::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      readSome(5);
    }
  }
}

bool KioskPty::readSome(int waitMs) {
  pollfd pfd{master_, POLLIN, 0};
  if (poll(&pfd, 1, waitMs) <= 0) {
    return true;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

void KioskPty::drain() {
  readSome(0);
}

Clock::time_point KioskPty::waitFor(std::string_view needle,
                                    std::size_t from,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only the tail can complete the needle; searching from just before it
    // keeps a long output cheap to scan.
    if (output_.find(needle, from) != std::string::npos) {
      return Clock::now();
    }
    if (output_.size() > from + needle.size()) {
      from = output_.size() - needle.size();
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return {};
    }
    if (!readSome(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1))) {
      return output_.find(needle, from) != std::string::npos ? Clock::now() : Clock::time_point{};
    }
  }
}

bool KioskPty::quit(std::chrono::milliseconds timeout) {
  type("\x1b");
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return true;
    }
    if (!readSome(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return false;
}

std::chrono::microseconds KioskPty::cpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14, stime 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::chrono::microseconds(-1);
  }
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
  return std::chrono::microseconds((utime + stime) * 1'000'000 / hz);
}

std::chrono::nanoseconds KioskPty::schedTime() const {
  long long total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code ec;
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
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

}  // namespace vantry::bench
