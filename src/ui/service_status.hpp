// The kiosk's state in one line for the service manager, as an operator
// sees it in `systemctl status`: "ready", "ready, 3 scans pending sync",
// "checking in, 1 scan pending sync", "offline since 21:04, 12 scans pending
// sync", "sending 40 buffered scans".
#pragma once

#include <chrono>
#include <string>

#include "ui/ui.hpp"

namespace vantry {

// A function of the model alone; the loop sends it whenever it changes.
std::string serviceStatus(const Model& m);

// ", 1 scan pending sync", ", 12 scans pending sync"; empty for none.
std::string pendingSync(int count);

// A moment as the local wall clock shows it, "21:04".
std::string hourMinute(std::chrono::system_clock::time_point t);

}  // namespace vantry
