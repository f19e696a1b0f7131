// A value shared between threads, reached only under its own lock.
#pragma once

#include <mutex>
#include <utility>

namespace vantry::testing {

template <typename T>
class Guarded {
 public:
  // Calls fn with the value under the lock and returns what fn returns.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace vantry::testing
