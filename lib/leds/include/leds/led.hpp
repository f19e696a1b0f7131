// One LED of the kernel's LED class: a directory holding `brightness` and
// `max_brightness` (/sys/class/leds/NAME), lit at its full brightness or
// put out.
#pragma once

#include <functional>
#include <optional>
#include <string>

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

}  // namespace vantry::leds
