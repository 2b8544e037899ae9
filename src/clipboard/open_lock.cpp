/*
 * Guards the clipboard with one atomic flag: open() tries to flip it from false to true, sleeping
 * kPause between failed tries, and close() clears it.
 */
#include "clipboard/open_lock.hpp"

#include <thread>

namespace murvex::clipboard {

bool OpenLock::open() {
  for (int attempt = 1;; ++attempt) {
    bool was_open = false;
    if (open_.compare_exchange_strong(was_open, true, std::memory_order_acquire)) return true;
    if (attempt == kAttempts) return false;
    std::this_thread::sleep_for(kPause);
  }
}

void OpenLock::close() { open_.store(false, std::memory_order_release); }

}  // namespace murvex::clipboard
