/*
 * Finds I2C bus devices in a directory and sends write messages over an opened one. listBuses
 * filters the entries through busNumber and sorts them, and defaultBus depends on that order.
 * DevBus holds the descriptor from open to close, and write checks it before each transfer. System
 * call failures become errors that carry errno and the path.
 */
#include "i2c/i2c.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "error/strprintf.hpp"

namespace vantry::i2c {

namespace {

constexpr std::string_view kPrefix = "i2c-";

// Lets unique_ptr close the directory on the early error returns too.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

int busNumber(std::string_view name) {
  // The "<=" also rejects a bare "i2c-", so digits has at least one character below.
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) {
    return -1;
  }
  const std::string_view digits = name.substr(kPrefix.size());
  // The kernel never pads bus numbers; "i2c-01" would alias "i2c-1".
  if (digits.size() > 1 && digits.front() == '0') {
    return -1;
  }
  int n = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  // The three tests catch a number too large for int, trailing text as in "i2c-1a", and a sign as
  // in "i2c--1".
  if (ec != std::errc() || ptr != end || n < 0) {
    return -1;
  }
  return n;
}

Result<std::vector<BusDevice>> listBuses(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    return Error::fromErrno("open", dir, errno);
  }
  std::vector<BusDevice> buses;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return Error::fromErrno("read", dir, errno);
      }
      break;
    }
    const int n = busNumber(e->d_name);
    if (n >= 0) {
      buses.push_back({n, dir + "/" + e->d_name});
    }
  }
  // Directory order is arbitrary. Comparing numbers puts i2c-2 before i2c-10, which comparing
  // names would not.
  std::sort(buses.begin(), buses.end(),
            [](const BusDevice& a, const BusDevice& b) { return a.number < b.number; });
  return buses;
}

Result<BusDevice> defaultBus(const std::vector<BusDevice>& buses, const std::string& dir) {
  if (buses.empty()) {
    return Error("no i2c-N device in " + dir);
  }
  // The lowest number only if the list is sorted, as listBuses returns it.
  return buses.front();
}

Result<std::unique_ptr<Bus>> DevBus::open(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    return Error::fromErrno("open", path, errno);
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Bus>(new DevBus(path, std::move(fd)));
}

DevBus::~DevBus() {
  (void)close();
}

Status DevBus::write(std::uint16_t addr, std::span<const std::uint8_t> bytes) {
  if (!fd_.valid()) {
    return Error("i2c write to closed bus " + path_);
  }
  // The message length field has 16 bits; without this check the cast below would turn 65536 bytes
  // into 0.
  if (bytes.size() > std::numeric_limits<decltype(i2c_msg::len)>::max()) {
    return Error(strprintf("i2c write of %zu bytes is too long", bytes.size()));
  }
  // The kernel only reads the buffer of a write message.
  i2c_msg msg{};
  msg.addr = addr;
  // No flags means a write with a 7-bit address.
  msg.flags = 0;
  msg.len = static_cast<decltype(i2c_msg::len)>(bytes.size());
  msg.buf = const_cast<std::uint8_t*>(bytes.data());
  i2c_rdwr_ioctl_data request{};
  request.msgs = &msg;
  request.nmsgs = 1;
  // The ioctl returns after the transfer, so the message and the caller's buffer need to live only
  // until then.
  if (::ioctl(fd_.get(), I2C_RDWR, &request) < 0) {
    return Error::fromErrno(strprintf("i2c write to 0x%02x on", addr), path_, errno);
  }
  return {};
}

Status DevBus::close() {
  // After close() the descriptor is gone whatever it reports; never retry.
  if (const int err = fd_.close(); err != 0) {
    return Error::fromErrno("close", path_, err);
  }
  return {};
}

}  // namespace vantry::i2c
