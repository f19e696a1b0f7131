// One LED of the kernel's LED class: a directory holding `brightness` and
// `max_brightness` (/sys/class/leds/NAME), lit at its full brightness or
// put out.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"

namespace vantry::leds {

inline constexpr const char* kClassDir = "/sys/class/leds";

// Where an LED named in a configuration lives: an absolute path is its
// directory, a plain name one of kClassDir's. A name that would lead
// elsewhere ("..", a slash inside) is refused.
Result<std::string> ledDirectory(const std::string& nameOrPath,
                                 const std::string& classDir = kClassDir);

class Led {
 public:
  // log takes a line beginning "leds: " for a failed write, once until a
  // write of this LED succeeds again.
  Led(std::string dir, std::function<void(const std::string&)> log);

  // Lights the LED (at max_brightness) or puts it out. Writes only when that
  // differs from what was last written; after a failed write the next call
  // tries again.
  void set(bool on);

  const std::string& dir() const { return dir_; }

 private:
  Status write(bool on);

  std::string dir_;
  std::function<void(const std::string&)> log_;
  std::optional<bool> written_;  // none until a write succeeded, and after a failed one
  bool failed_ = false;
};

// A few LEDs written from a thread of their own: a sysfs write may wait on
// a slow driver (a GPIO expander on I2C), which the caller never does.
class LedSet {
 public:
  // One LED a folder; an empty one stands for no LED. Every LED is put out
  // to begin with.
  LedSet(const std::vector<std::string>& dirs, std::function<void(const std::string&)> log);
  // Puts every LED out, then ends the thread.
  ~LedSet();
  LedSet(const LedSet&) = delete;
  LedSet& operator=(const LedSet&) = delete;

  // The LEDs to light, in the order of the folders; returns at once, and
  // the latest wish is what the thread writes.
  void set(std::vector<bool> on);
  // Returns once every wish has been written.
  void settle();

 private:
  void run();

  std::vector<std::optional<Led>> leds_;  // the thread's alone once started
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<std::vector<bool>> wanted_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vantry::leds
