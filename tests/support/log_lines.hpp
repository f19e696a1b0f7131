// The lines a component logs, collected from whatever thread writes them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vantry::testing {

class LogLines {
 public:
  // A log function that adds each line; the LogLines must outlive it.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // The lines so far, in the order they came.
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vantry::testing
