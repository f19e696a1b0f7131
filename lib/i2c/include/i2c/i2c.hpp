// Linux i2c-dev buses: discovery in a device directory and write transfers.
//
// A bus is the character device "i2c-N" in the device directory ("/dev" in
// production), numbered N. The panel layer above only ever writes, so a bus
// offers one operation: a single write message to a 7-bit address.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "posix/unique_fd.hpp"

namespace vantry::i2c {

inline constexpr const char* kDeviceDir = "/dev";

// The transfer seam: the panel driver talks to this, tests record through it.
class Bus {
 public:
  virtual ~Bus() = default;
  // One write transfer of `bytes` to the 7-bit address `addr`.
  virtual Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) = 0;
  // Releases the device. Further writes fail.
  virtual Status close() = 0;
};

// A bus device found in the device directory.
struct BusDevice {
  int number;
  std::string path;
};

// The buses of `dir`, lowest number first. A bus name is "i2c-" followed by a
// decimal number without leading zeros ("i2c-0", "i2c-12"); any other name is
// not a bus. Fails only when the directory cannot be read.
Result<std::vector<BusDevice>> listBuses(const std::string& dir);

// The bus with the lowest number, or an error naming `dir` when there is none.
Result<BusDevice> defaultBus(const std::vector<BusDevice>& buses, const std::string& dir);

// Parses a directory entry name as a bus number; -1 when it is not a bus.
int busNumber(std::string_view name);

// A bus device opened read-write; the descriptor is closed when the object
// goes, or earlier by close().
class DevBus final : public Bus {
 public:
  static Result<std::unique_ptr<Bus>> open(const std::string& path);
  ~DevBus() override;
  DevBus(const DevBus&) = delete;
  DevBus& operator=(const DevBus&) = delete;

  // One I2C_RDWR request holding one write message.
  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override;
  Status close() override;

 private:
  DevBus(std::string path, posix::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  posix::UniqueFd fd_;
};

}  // namespace vantry::i2c
