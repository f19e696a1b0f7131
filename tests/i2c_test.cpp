/*
 * Checks how bus names are parsed, listed and opened, with ordinary files in a temporary directory
 * in place of hardware. The discovery tests pass the result of listBuses() on to defaultBus(),
 * which also takes the directory and names it in its error. The DevBus tests open a file made by
 * touch() and read the process's own descriptor table to see whether the bus still holds it.
 * Failures are compared by their whole message, so a change of wording breaks them.
 */
#include "i2c/i2c.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantry::i2c {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) {
  // The temporary stream closes at the end of the statement, so it leaves no descriptor for
  // fdsOpenOn() to count.
  std::ofstream(path).put('\n');
}

// The descriptors of this process that refer to `path`.
std::vector<int> fdsOpenOn(const std::string& path) {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read yields an empty path and so does not match, instead of throwing.
    // The comparison is textual: `path` must be spelled as the kernel reports it, absolute and
    // free of symlinks.
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) {
      fds.push_back(std::stoi(e.path().filename().string()));
    }
  }
  return fds;
}

TEST(I2cBusNumber, AcceptsOnlyPlainDecimalNames) {
  const struct {
    const char* name;
    // -1 means the name is rejected; the last case has too many digits for a 32-bit int.
    int number;
  } cases[] = {
      {"i2c-0", 0},   {"i2c-1", 1},   {"i2c-10", 10}, {"i2c-255", 255}, {"i2c-", -1},
      {"i2c-x", -1},  {"i2c-01", -1}, {"i2c-1a", -1}, {"i2c--1", -1},   {"i2c-+1", -1},
      {"i2c-1 ", -1}, {"I2C-1", -1},  {"spi-1", -1},  {"i2c1", -1},     {"i2c-99999999999", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(busNumber(c.name), c.number) << c.name;
  }
}

TEST(I2cDiscovery, ListsBusesNumericallyAndIgnoresOtherNames) {
  testing::TempDir dir;
  // Created out of order on purpose: sorted as text, i2c-10 would come before i2c-2, but the
  // expected order is 1, 2, 10.
  for (const char* name : {"i2c-10", "tty0", "i2c-2", "i2c-x", "i2c-1", "i2c-01"}) {
    touch(dir.file(name));
  }
  Result<std::vector<BusDevice>> buses = listBuses(dir.path().string());
  ASSERT_TRUE(buses) << buses.error().message();
  ASSERT_EQ(buses->size(), 3u);
  EXPECT_EQ((*buses)[0].number, 1);
  EXPECT_EQ((*buses)[0].path, dir.file("i2c-1"));
  EXPECT_EQ((*buses)[1].number, 2);
  EXPECT_EQ((*buses)[2].number, 10);

  Result<BusDevice> first = defaultBus(*buses, dir.path().string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, dir.file("i2c-1"));
}

TEST(I2cDiscovery, ReportsAnEmptyOrUnreadableDirectory) {
  testing::TempDir dir;
  Result<std::vector<BusDevice>> none = listBuses(dir.path().string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Result<BusDevice> first = defaultBus(*none, dir.path().string());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no i2c-N device in " + dir.path().string());

  const std::string missing = dir.file("missing");
  Result<std::vector<BusDevice>> bad = listBuses(missing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open " + missing + ": No such file or directory");
}

// A regular file stands in for a bus device: it opens like one, and the
// transfer request fails the way it does on a device that is not i2c-dev.
TEST(I2cDevBus, OpensCloseOnExecAndReleasesTheDescriptor) {
  testing::TempDir dir;
  const std::string path = dir.file("i2c-1");
  touch(path);
  {
    Result<std::unique_ptr<Bus>> bus = DevBus::open(path);
    ASSERT_TRUE(bus) << bus.error().message();
    const std::vector<int> fds = fdsOpenOn(path);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_ACCMODE, O_RDWR);
  }
  // Leaving the block destroyed the bus, which alone must release the descriptor; the next part
  // tests an explicit close().
  EXPECT_TRUE(fdsOpenOn(path).empty());

  Result<std::unique_ptr<Bus>> bus = DevBus::open(path);
  ASSERT_TRUE(bus);
  EXPECT_TRUE((*bus)->close());
  EXPECT_TRUE(fdsOpenOn(path).empty());
  EXPECT_TRUE((*bus)->close());  // a second close is harmless
}

TEST(I2cDevBus, ReportsFailedOpensAndTransfers) {
  testing::TempDir dir;
  const std::string path = dir.file("i2c-1");
  touch(path);
  Result<std::unique_ptr<Bus>> bus = DevBus::open(path);
  ASSERT_TRUE(bus);
  const std::uint8_t bytes[] = {0x00, 0xAE};
  Status s = (*bus)->write(0x3C, bytes);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "i2c write to 0x3c on " + path + ": Inappropriate ioctl for device");
  EXPECT_EQ(s.error().errnum(), ENOTTY);

  ASSERT_TRUE((*bus)->close());
  // The descriptor's number may be reused after close(), so a later write must fail rather than
  // reach another file.
  EXPECT_FALSE((*bus)->write(0x3C, bytes));

  // A directory cannot be opened for writing, which makes open itself fail.
  fs::create_directory(dir.file("i2c-2"));
  Result<std::unique_ptr<Bus>> notDevice = DevBus::open(dir.file("i2c-2"));
  ASSERT_FALSE(notDevice);
  EXPECT_EQ(notDevice.error().message(), "open " + dir.file("i2c-2") + ": Is a directory");
}

}  // namespace
}  // namespace vantry::i2c
