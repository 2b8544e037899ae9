#pragma once
// The capture thread's body: one display, a JPEG "screen-frame" at most every 33 ms.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "capture/grabber.hpp"

namespace murvex::capture {

using Clock = std::chrono::steady_clock;

constexpr auto kFramePeriod = std::chrono::milliseconds(33);
constexpr auto kWouldBlockSleep = std::chrono::milliseconds(5);
constexpr auto kErrorSleep = std::chrono::seconds(1);
constexpr auto kFpsWindow = std::chrono::seconds(5);
constexpr const char* kTag = "[Capture]";

// The value of a frames-per-second line for a window that counted `count` passes.
constexpr int32_t fps_value(int32_t count) { return count / 5; }

// What the loop does to the world; the real thread uses the monotonic clock, real sleeps and
// the standard streams, tests put a fake clock and recorders here.
struct LoopIo {
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  std::function<void(const std::string& line)> out;  // whole line, without its line break
  std::function<void(const std::string& line)> err;
  // Read once per pass; false ends the thread.
  std::function<bool()> running;
};

void run_capture_loop(const LoopIo& io, AppHandle& app, Grabber& grabber, uint64_t display_index);

// The thread body that start_capture runs: real clock and streams, going on while `running`
// says so.
void capture_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                  uint64_t display_index, std::function<bool()> running);

}  // namespace murvex::capture
