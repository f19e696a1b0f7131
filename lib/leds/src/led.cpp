#include "leds/led.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "error/strprintf.hpp"
#include "posix/io.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::leds {

namespace {

// A small number from a sysfs attribute ("255\n").
Result<long> readNumber(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Error(strprintf("cannot read %s: %s", path.c_str(), std::strerror(errno)));
  }
  char buf[32] = {};
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) {
    return Error(
        strprintf("cannot read %s: %s", path.c_str(), n < 0 ? std::strerror(errno) : "empty"));
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(buf, &end, 10);
  if (end == buf || errno != 0 || value < 0) {
    return Error(strprintf("%s holds no brightness", path.c_str()));
  }
  return value;
}

}  // namespace

Result<std::string> ledDirectory(const std::string& nameOrPath, const std::string& classDir) {
  if (nameOrPath.empty()) {
    return Error("an LED needs a name or a path");
  }
  if (nameOrPath.front() == '/') {
    return nameOrPath;
  }
  if (nameOrPath == "." || nameOrPath == ".." || nameOrPath.find('/') != std::string::npos) {
    return Error("\"" + nameOrPath + "\" is neither an LED's name in " + classDir +
                 " nor an absolute path");
  }
  return classDir + "/" + nameOrPath;
}

Led::Led(std::string dir, std::function<void(const std::string&)> log)
    : dir_(std::move(dir)), log_(std::move(log)) {}

void Led::set(bool on) {
  if (written_ == on) {
    return;
  }
  if (Status s = write(on); !s) {
    written_.reset();
    if (!failed_ && log_) {
      log_("leds: " + s.error().message());
    }
    failed_ = true;
    return;
  }
  written_ = on;
  failed_ = false;
}

// Full brightness is the LED's own max_brightness (1 for a GPIO LED, 255 or
// more for a dimmable one), read at each lighting: a driver may change it.
Status Led::write(bool on) {
  long level = 0;
  if (on) {
    level = TRY(readNumber(dir_ + "/max_brightness"));
  }
  const std::string path = dir_ + "/brightness";
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return Error(strprintf("cannot write %s: %s", path.c_str(), std::strerror(errno)));
  }
  const std::string text = strprintf("%ld\n", level);
  if (const int err = posix::writeAll(fd.get(), text); err != 0) {
    return Error(strprintf("cannot write %s: %s", path.c_str(), std::strerror(err)));
  }
  if (const int err = fd.close(); err != 0) {
    return Error(strprintf("cannot write %s: %s", path.c_str(), std::strerror(err)));
  }
  return {};
}

LedSet::LedSet(const std::vector<std::string>& dirs, std::function<void(const std::string&)> log) {
  for (const std::string& dir : dirs) {
    if (dir.empty()) {
      leds_.emplace_back();
    } else {
      leds_.emplace_back(std::in_place, dir, log);
    }
  }
  wanted_ = std::vector<bool>(leds_.size(), false);
  busy_ = true;
  thread_ = std::thread([this] { run(); });
}

LedSet::~LedSet() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = std::vector<bool>(leds_.size(), false);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LedSet::set(std::vector<bool> on) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(on);
  }
  wake_.notify_all();
}

void LedSet::settle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !busy_ && !wanted_; });
}

// The last wish is written even when the end is asked for with it: the
// destructor's "all out".
void LedSet::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wanted_) {
      busy_ = false;
      idle_.notify_all();
      if (stop_) {
        return;
      }
      wake_.wait(lock, [this] { return stop_ || wanted_.has_value(); });
      continue;
    }
    const std::vector<bool> on = std::move(*wanted_);
    wanted_.reset();
    busy_ = true;
    lock.unlock();
    for (std::size_t i = 0; i < leds_.size() && i < on.size(); ++i) {
      if (leds_[i]) {
        leds_[i]->set(on[i]);
      }
    }
    lock.lock();
  }
}

}  // namespace vantry::leds
