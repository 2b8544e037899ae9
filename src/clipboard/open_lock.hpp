#pragma once
// The system clipboard is open for one read or one write at a time. A call opens it with up to
// six attempts 5 ms apart and, when every attempt finds it open, fails as held by another
// party. Whoever does the work closes it once the work has ended, which may be after the caller
// stopped waiting and on another thread.

#include <atomic>
#include <chrono>

namespace murvex::clipboard {

class OpenLock {
 public:
  static constexpr int kAttempts = 6;
  static constexpr std::chrono::milliseconds kPause{5};

  // True when this call opened the clipboard; the pauses between attempts block the caller.
  bool open();
  void close();

 private:
  std::atomic<bool> open_{false};
};

}  // namespace murvex::clipboard
