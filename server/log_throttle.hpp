#pragma once
// At most one log line per period for events that a client can cause at will; the ones passed
// over are counted for a summary.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace murvex::signal {

class LogThrottle {
 public:
  static constexpr auto kPeriod = std::chrono::seconds(5);

  // Whether to log this one now; counts it when not.
  bool allow();
  // How many were passed over since the last call.
  uint64_t take_suppressed();

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t suppressed_ = 0;
};

}  // namespace murvex::signal
