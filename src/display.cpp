/*
 * Hands callers an owned noopDisplay through the Display interface.
 */
#include "display.hpp"

namespace vantry {

// The logger is never read, so null works.
std::unique_ptr<Display> InitDisplay(syslog::Logger* /*logger*/) {
  return std::make_unique<noopDisplay>();
}

}  // namespace vantry
