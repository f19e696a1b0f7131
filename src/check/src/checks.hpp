// The checks of `-check`, each a function of what the checks share, and the
// three kinds of line they report.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "check/check.hpp"

namespace vantry::check {

inline Finding ok(std::string what) {
  return {Verdict::ok, std::move(what)};
}
inline Finding warn(std::string what, std::string todo) {
  return {Verdict::warn, std::move(what), std::move(todo)};
}
inline Finding fail(std::string what, std::string todo) {
  return {Verdict::fail, std::move(what), std::move(todo)};
}

// The configuration and the network: checks.cpp.
std::vector<Finding> checkConfig(Context& ctx);
std::vector<Finding> checkEndpoint(Context& ctx);
std::vector<Finding> checkServer(Context& ctx);
std::vector<Finding> checkClock(Context& ctx);

// What the door's own machine holds: machine_checks.cpp.
std::vector<Finding> checkBuffer(Context& ctx);
std::vector<Finding> checkEventLog(Context& ctx);
std::vector<Finding> checkPanel(Context& ctx);
std::vector<Finding> checkSound(Context& ctx);
std::vector<Finding> checkLeds(Context& ctx);

}  // namespace vantry::check
