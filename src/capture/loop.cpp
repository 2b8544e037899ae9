/*
 * Runs the capture thread: it picks a display and creates a capturer, then on each pass checks
 * whether to go on, grabs, encodes through FramePipeline and emits "screen-frame". Passes are
 * paced to kFramePeriod, and an FPS line is printed once per kFpsWindow. The clock, sleeps, output
 * and stop checks all go through LoopIo, so tests can drive run_capture_loop, while capture_loop
 * wires it to the real ones.
 */
#include "capture/loop.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "capture/pipeline.hpp"

namespace murvex::capture {
namespace {

std::string line(const char* text) { return std::string(kTag) + " " + text; }
std::string line(const char* text, const std::string& value) {
  return std::string(kTag) + " " + text + value;
}

// One write per line, so lines of several threads never mix.
void write_line(std::FILE* stream, const std::string& text) {
  // Copies the text so that the line and its break go out in a single fwrite.
  std::string s = text;
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stream);
  std::fflush(stream);
}

}  // namespace

void run_capture_loop(const LoopIo& io, AppHandle& app, Grabber& grabber, uint64_t display_index) {
  io.out(line("Capture thread started (Optimized for Performance)"));

  auto displays = grabber.list_displays();
  if (!displays) {
    io.err(line("Failed to list displays: ", displays.error()));
    return;
  }
  if (displays.value().empty()) {
    io.err(line("Failed to list displays: ", "no displays found"));
    return;
  }
  const auto& list = displays.value();
  // An index past the end falls back to the first display: index 3 with two displays uses display
  // 0.
  const Display display = display_index < list.size() ? list[display_index] : list.front();
  // Subtracting in 64 bits avoids int32 overflow when the edges lie far apart.
  const auto width = static_cast<uint32_t>(int64_t{display.right} - int64_t{display.left});
  const auto height = static_cast<uint32_t>(int64_t{display.bottom} - int64_t{display.top});

  auto created = grabber.create_capturer(display);
  if (!created) {
    io.err(line("Failed to create capturer: ", created.error()));
    return;
  }
  std::unique_ptr<Capturer> capturer = std::move(created.value());
  FramePipeline pipeline;

  auto window_start = io.now();
  int32_t frames = 0;
  for (;;) {
    const auto pass_start = io.now();
    // Checked before every grab, so a stop takes effect within one pass, sleeps included.
    if (!io.running()) {
      io.out(line("Capture thread stopped"));
      return;
    }
    const GrabbedFrame frame = capturer->grab();
    if (frame.status == GrabbedFrame::Status::WouldBlock) {
      // Would-block and error passes skip the frame count and the pacing.
      io.sleep(kWouldBlockSleep);
      continue;
    }
    if (frame.status == GrabbedFrame::Status::Error) {
      io.err(line("Capture error: ", frame.error));
      io.sleep(kErrorSleep);
      continue;
    }
    if (auto payload = pipeline.process(frame.data, frame.size, frame.pitch, width, height)) {
      app.emit_with_array("screen-frame", std::move(*payload), pipeline.data_array());
    }
    // Counts the pass even when process gives no payload.
    ++frames;
    const auto now = io.now();
    if (now - window_start >= kFpsWindow) {
      // fps_value divides by the five-second window: 150 passes give 30.
      io.out(line("FPS: ", std::to_string(fps_value(frames))));
      frames = 0;
      window_start = now;
    }
    const auto spent = io.now() - pass_start;
    // A 10 ms pass sleeps 23 ms; a pass of 33 ms or more does not sleep.
    if (spent < kFramePeriod) io.sleep(kFramePeriod - spent);
  }
}

void capture_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                  uint64_t display_index, std::function<bool()> running) {
  LoopIo io;
  io.now = [] { return Clock::now(); };
  io.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  io.out = [](const std::string& s) { write_line(stdout, s); };
  io.err = [](const std::string& s) { write_line(stderr, s); };
  io.running = std::move(running);
  // The handle and grabber stay owned by this call's parameters until the loop returns.
  run_capture_loop(io, *app, *grabber, display_index);
}

}  // namespace murvex::capture
