// The two capture commands and the running flag with real capture threads over a fake
// grabber: the state table, and closely following stops and starts.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>

#include "capture/capture.hpp"
#include "capture/control.hpp"
#include "fakes.hpp"

namespace murvex::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeGrabber;
using testing::RecordingApp;

// Polls `done` for up to 10 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class CaptureControl : public ::testing::Test {
 protected:
  CaptureControl() {
    grabber->displays = {testing::rect(0, 0, 32, 16), testing::rect(32, 0, 16, 8),
                         testing::rect(48, 0, 8, 8)};
  }
  ~CaptureControl() override {
    test_hooks::between_start_steps = nullptr;
    test_hooks::between_stop_steps = nullptr;
    stop_screen_capture(slot);
    EXPECT_TRUE(eventually([&] { return grabber->live == 0; }));
    EXPECT_TRUE(wait_for_capture_threads(std::chrono::seconds(10)));
  }

  Result<void> start(uint64_t index) { return start_screen_capture(slot, app, grabber, index); }
  void stop() { stop_screen_capture(slot); }
  bool is_active() {
    std::lock_guard lock(slot.mutex);
    return slot.state.is_active;
  }
  uint64_t display_index() {
    std::lock_guard lock(slot.mutex);
    return slot.state.display_index;
  }
  // Waits until exactly one capture thread is left, and it is on display `index`.
  ::testing::AssertionResult one_capture_on(uint64_t index) {
    const int32_t left = grabber->displays.at(index).left;
    const bool ok = eventually([&] {
      auto alive = grabber->alive();
      return alive.size() == 1 && alive[0].left == left;
    });
    if (!ok) return ::testing::AssertionFailure() << "live captures: " << grabber->live;
    // And it keeps running.
    std::this_thread::sleep_for(100ms);
    if (grabber->live != 1) return ::testing::AssertionFailure() << "capture ended";
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult no_capture() {
    if (!eventually([&] { return grabber->live == 0; })) {
      return ::testing::AssertionFailure() << "live captures: " << grabber->live;
    }
    return ::testing::AssertionSuccess();
  }

  CaptureSlot slot;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<FakeGrabber> grabber = std::make_shared<FakeGrabber>();
};

TEST_F(CaptureControl, StartCapturesAndStopEndsTheThread) {
  EXPECT_TRUE(start(1).ok());
  EXPECT_TRUE(is_active());
  EXPECT_TRUE(capture_running());
  EXPECT_TRUE(one_capture_on(1));
  EXPECT_TRUE(eventually([&] { return app->count() >= 2; }));
  EXPECT_FALSE(wait_for_capture_threads(std::chrono::milliseconds(50)));
  stop();
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(capture_running());
  EXPECT_TRUE(no_capture());
  EXPECT_EQ(display_index(), 1u);
  EXPECT_TRUE(wait_for_capture_threads(std::chrono::seconds(10)));
}

TEST_F(CaptureControl, SecondStartStoresTheIndexAndKeepsTheCapture) {
  EXPECT_TRUE(start(0).ok());
  EXPECT_TRUE(start(2).ok());
  EXPECT_EQ(display_index(), 2u);
  EXPECT_TRUE(one_capture_on(0));
  EXPECT_EQ(grabber->created_count, 1);
}

TEST_F(CaptureControl, StopsWithoutACaptureAnswerNull) {
  stop();
  stop();
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(grabber->created_count, 0);
}

TEST_F(CaptureControl, AThreadThatEndedByItselfStartsAgainOnlyAfterAStop) {
  grabber->create_error = "no output";
  EXPECT_TRUE(start(0).ok());
  // The thread lists the displays, fails to create its capturer and ends; both flags stay.
  ASSERT_TRUE(eventually([&] { return grabber->create_attempts == 1; }));
  EXPECT_TRUE(is_active());
  EXPECT_TRUE(capture_running());
  grabber->create_error.clear();
  EXPECT_TRUE(start(0).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(grabber->create_attempts, 1);
  stop();
  EXPECT_TRUE(start(1).ok());
  EXPECT_TRUE(one_capture_on(1));
}

TEST_F(CaptureControl, AtMostOneMoreFrameAfterAStop) {
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(start(0).ok());
    const size_t before = app->count();
    ASSERT_TRUE(eventually([&] { return app->count() >= before + 2; }));
    stop();
    const size_t at_stop = app->count();
    ASSERT_TRUE(no_capture());
    EXPECT_LE(app->count(), at_stop + 1);
  }
}

// Orders that the runtime can give a stop followed closely by a start: each step of one
// command can fall between the two steps of the other.
TEST_F(CaptureControl, RestartLeavesOneCaptureOfTheNewDisplay) {
  const struct {
    const char* name;
    bool start_inside_stop;  // the whole start runs between the stop's two steps
  } cases[] = {{"one after the other", false}, {"start between the stop's steps", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(0).ok());
    ASSERT_TRUE(one_capture_on(0));
    Result<void> answer;
    if (c.start_inside_stop) {
      test_hooks::between_stop_steps = [&] {
        test_hooks::between_stop_steps = nullptr;
        std::thread([&] { answer = start(2); }).join();
      };
      stop();
    } else {
      stop();
      answer = start(2);
    }
    EXPECT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(is_active());
    EXPECT_TRUE(capture_running());
    EXPECT_TRUE(one_capture_on(2));
    stop();
    ASSERT_TRUE(no_capture());
  }
}

TEST_F(CaptureControl, AStopBetweenAStartsStepsWins) {
  test_hooks::between_start_steps = [&] {
    test_hooks::between_start_steps = nullptr;
    std::thread([&] { stop(); }).join();
  };
  EXPECT_TRUE(start(1).ok());
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(capture_running());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(grabber->created_count, 0);
  // Nothing is left that would refuse the next start.
  EXPECT_TRUE(start(2).ok());
  EXPECT_TRUE(one_capture_on(2));
}

TEST_F(CaptureControl, AnOlderStartFindingANewerCaptureIsRefused) {
  // Start A passes its first step; a stop and start B then run to the end; A's second step
  // finds B's capture running.
  test_hooks::between_start_steps = [&] {
    test_hooks::between_start_steps = nullptr;
    std::thread([&] {
      stop();
      EXPECT_TRUE(start(2).ok());
    }).join();
  };
  const auto a = start(1);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Capture already running");
  EXPECT_TRUE(is_active());
  EXPECT_TRUE(one_capture_on(2));
}

// Stops and starts from several threads at once: whatever order they take, the flags and
// the threads agree in the end, and a live capture is of the last accepted start's display.
TEST_F(CaptureControl, ClosePairsFromSeveralThreadsLeaveOneCaptureOrNone) {
  ASSERT_TRUE(start(0).ok());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const uint64_t index = static_cast<uint64_t>(round % 3);
    std::barrier sync(2);
    std::thread stopper([&] {
      sync.arrive_and_wait();
      stop();
    });
    std::thread starter([&] {
      sync.arrive_and_wait();
      if (round % 2) std::this_thread::yield();
      (void)start(index);
    });
    stopper.join();
    starter.join();
    if (is_active()) {
      EXPECT_TRUE(capture_running());
      ASSERT_TRUE(one_capture_on(display_index()));
    } else {
      EXPECT_FALSE(capture_running());
      ASSERT_TRUE(no_capture());
      ASSERT_TRUE(start(index).ok());
    }
  }
}

// The page's restarts in one burst while a capture is busy in its pass: the captures started
// and superseded meanwhile never open their display, and no two hold one at once.
TEST_F(CaptureControl, ABurstOfRestartsOpensOnlyTheLastCapturesDisplay) {
  // Shared with the grab: the last capture still grabs after this body has returned.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  auto in_pass = std::make_shared<std::atomic<bool>>(false);
  grabber->on_grab = [hold, in_pass] {
    *in_pass = true;
    while (*hold) std::this_thread::sleep_for(1ms);
  };
  constexpr int kPairs = 1000;
  // On another display than the last start's, so the check below cannot mistake it for that.
  ASSERT_TRUE(start(1).ok());
  ASSERT_TRUE(eventually([&] { return in_pass->load(); }));
  for (int i = 0; i < kPairs; ++i) {
    stop();
    ASSERT_TRUE(start(static_cast<uint64_t>(i % 3)).ok());
  }
  *hold = false;
  EXPECT_TRUE(one_capture_on((kPairs - 1) % 3));
  EXPECT_EQ(grabber->list_calls, 2);
  EXPECT_EQ(grabber->created_count, 2);
  EXPECT_EQ(grabber->most_live, 1);
}

}  // namespace
}  // namespace murvex::capture
