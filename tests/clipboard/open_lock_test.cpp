#include "clipboard/open_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace murvex::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

TEST(OpenLock, OneHolderAtATimeAndOpenAgainOnceClosed) {
  OpenLock lock;
  ASSERT_TRUE(lock.open());
  EXPECT_FALSE(lock.open());
  lock.close();
  EXPECT_TRUE(lock.open());
  lock.close();
}

// Six attempts with five pauses of 5 ms between them, then it gives up rather than waiting for
// the holder.
TEST(OpenLock, HeldThroughEveryAttemptFailsAfterTheFivePauses) {
  OpenLock lock;
  ASSERT_TRUE(lock.open());
  const auto start = Clock::now();
  EXPECT_FALSE(lock.open());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 5 * OpenLock::kPause);
  EXPECT_LT(took, std::chrono::seconds(1));  // generous: it must not wait for the holder
}

TEST(OpenLock, ClosedDuringTheAttemptsOpens) {
  OpenLock lock;
  ASSERT_TRUE(lock.open());
  std::atomic<bool> started{false};
  std::thread holder([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
    lock.close();
  });
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(lock.open());  // the attempts span 25 ms
  holder.join();
  lock.close();
}

}  // namespace
}  // namespace murvex::clipboard
