/*
 * Lets one event through per kPeriod, under a mutex, and counts the others until take_suppressed()
 * reads the count and resets it.
 */
#include "server/log_throttle.hpp"

#include <utility>

namespace murvex::signal {

bool LogThrottle::allow() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (logged_ && now - last_ < kPeriod) {
    ++suppressed_;
    return false;
  }
  logged_ = true;
  last_ = now;
  return true;
}

uint64_t LogThrottle::take_suppressed() {
  std::lock_guard lock(mu_);
  return std::exchange(suppressed_, 0);
}

}  // namespace murvex::signal
