/*
 * Checks that an exception escaping a runtime task stops the process with exit code 101 and a
 * message naming the exception, or "unknown exception" for a non-standard type, and that a task
 * ending normally leaves the process running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"

namespace {

using murvex::runtime::asio::awaitable;

awaitable<void> throws_runtime_error() {
  throw std::runtime_error("disk on fire");
  co_return;
}

awaitable<void> throws_int() {
  throw 7;
  co_return;
}

// A task that throws has nobody left to answer the page: the process must stop, not hang.
TEST(RuntimeTaskDeathTest, AnEscapingExceptionStopsTheProcess) {
  // The threadsafe style re-runs the test binary for each death test, so the child does not
  // inherit the parent's worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    awaitable<void> (*task)();
    const char* message;
  };
  for (const Case& c : {Case{throws_runtime_error, "A task of the runtime failed: disk on fire"},
                        Case{throws_int, "A task of the runtime failed: unknown exception"}}) {
    // The child would exit with 0 after its sleep, so code 101 shows that the throwing task
    // stopped it within ten seconds.
    EXPECT_EXIT(
        {
          murvex::runtime::spawn(c.task());
          std::this_thread::sleep_for(std::chrono::seconds(10));
          std::exit(0);
        },
        testing::ExitedWithCode(101), c.message);
  }
}

TEST(RuntimeTask, ATaskThatEndsNormallyLeavesTheProcessRunning) {
  // nullptr stands for a task that threw nothing; reaching SUCCEED shows that end_task returned.
  murvex::runtime::end_task(nullptr);
  SUCCEED();
}

}  // namespace
