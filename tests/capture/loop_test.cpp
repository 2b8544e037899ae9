// The capture loop against a fake clock and a scripted grabber: set-up order and failures,
// pacing and sleeps, the frames-per-second window, dropped frames, sizes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include "capture/loop.hpp"
#include "fakes.hpp"

namespace murvex::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeGrabber;
using testing::RecordingApp;
using testing::Step;
using Status = GrabbedFrame::Status;

// Everything the loop did, in order: "out: ...", "err: ...", "emit WxH", "sleep N".
struct World {
  // Fake clock. It starts at the epoch and moves only through io.sleep and, when grab_takes is
  // set, inside each grab, so every duration the tests check is exact.
  Clock::time_point t{};
  std::vector<std::string> log;
  // Each duration the loop asked to sleep, in order; a pass that sleeps for nothing adds no entry.
  std::vector<Clock::duration> sleeps;
  // Counts calls to io.running. The loop stops on the call that finds max_passes already reached,
  // so a run of N passes ends with passes at N + 1.
  int passes = 0;
  int max_passes = 10;
  RecordingApp app;
  FakeGrabber grabber;

  LoopIo io() {
    LoopIo io;
    io.now = [this] { return t; };
    io.sleep = [this](Clock::duration d) {
      sleeps.push_back(d);
      t += d;
    };
    io.out = [this](const std::string& s) { log.push_back("out: " + s); };
    io.err = [this](const std::string& s) { log.push_back("err: " + s); };
    io.running = [this] { return passes++ < max_passes; };
    // Each emit is logged as "emit WxH" from the payload's own width and height, so its order
    // against the out and err lines can be checked in one list.
    app.on_emit = [this](const testing::Emitted& e) {
      auto j = nlohmann::json::parse(e.payload);
      log.push_back("emit " + std::to_string(j["width"].get<uint32_t>()) + "x" +
                    std::to_string(j["height"].get<uint32_t>()));
    };
    return io;
  }
  void run(uint64_t index = 0) { run_capture_loop(io(), app, grabber, index); }
  // Advance the clock by `d` inside every grab.
  void grab_takes(Clock::duration d) {
    // Time spent here counts as work within the pass, so pacing must subtract it: with 10 ms of
    // work, a frame pass sleeps 23 ms rather than 33.
    grabber.on_grab = [this, d] { t += d; };
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // rfind from position 0 can only match at the start, so this counts the lines that begin with
    // prefix; each bool adds 0 or 1.
    for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(CaptureLoop, SetUpFailuresWriteTheirLineAndEnd) {
  struct Case {
    const char* name;
    std::function<void(FakeGrabber&)> arrange;
    const char* line;
  } cases[] = {
      {"list fails", [](FakeGrabber& g) { g.list_error = "boom"; },
       "err: [Capture] Failed to list displays: boom"},
      {"no displays", [](FakeGrabber& g) { g.displays.clear(); },
       "err: [Capture] Failed to list displays: no displays found"},
      {"capturer fails", [](FakeGrabber& g) { g.create_error = "nope"; },
       "err: [Capture] Failed to create capturer: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w.grabber);
    w.run();
    EXPECT_THAT(
        w.log,
        ElementsAre("out: [Capture] Capture thread started (Optimized for Performance)", c.line));
    // passes stays 0 because set-up fails before io.running is consulted even once; live at 0
    // means no capturer is left alive.
    EXPECT_EQ(w.passes, 0);
    EXPECT_EQ(w.grabber.live, 0);
  }
}

TEST(CaptureLoop, StopsAtTheStartOfAPassAndReleasesTheCapturer) {
  World w;
  w.max_passes = 2;
  w.run();
  EXPECT_THAT(w.log,
              ElementsAre("out: [Capture] Capture thread started (Optimized for Performance)",
                          "emit 64x48", "emit 64x48", "out: [Capture] Capture thread stopped"));
  // The single capturer made at set-up serves both passes and is gone once the loop returns.
  EXPECT_EQ(w.grabber.created_count, 1);
  EXPECT_EQ(w.grabber.live, 0);
}

TEST(CaptureLoop, ChoosesTheDisplayAtTheIndexOrTheFirst) {
  const struct {
    uint64_t index;
    int32_t left;
    const char* emitted;
  } cases[] = {{0, 0, "emit 64x48"},
               {1, 64, "emit 32x16"},
               {2, 0, "emit 64x48"},
               {3, 0, "emit 64x48"},
               {UINT64_MAX, 0, "emit 64x48"}};
  // Index 1 picks the second display, whose left edge is 64. Indices past the last one, up to
  // UINT64_MAX, fall back to the first display rather than failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    World w;
    w.grabber.displays = {testing::rect(0, 0, 64, 48), testing::rect(64, 0, 32, 16)};
    w.max_passes = 1;
    w.run(c.index);
    ASSERT_EQ(w.grabber.created().size(), 1u);
    EXPECT_EQ(w.grabber.created()[0].left, c.left);
    // log.at(1) is the first emit, right after the start line.
    EXPECT_EQ(w.log.at(1), c.emitted);
  }
}

TEST(CaptureLoop, SleepsAfterEachKindOfPass) {
  const struct {
    const char* name;
    Clock::duration work;
    std::vector<Step> steps;
    std::vector<Clock::duration> sleeps;
  } cases[] = {
      {"frame paced to 33 ms", 0ms, {{}}, {33ms}},
      {"would block", 0ms, {{Status::WouldBlock}}, {5ms}},
      {"error", 0ms, {{Status::Error, "lost"}}, {1s}},
      {"mixed",
       0ms,
       {{}, {Status::WouldBlock}, {Status::Error, "x"}, {}, {Status::WouldBlock}},
       {33ms, 5ms, 1s, 33ms, 5ms}},
      {"only the rest of the period", 10ms, {{}}, {23ms}},
      {"no sleep after a long pass", 40ms, {{}}, {}},
      {"short frames are paced too", 0ms, {{Status::Frame, "", 1}}, {33ms}},
  };
  // A frame pass sleeps the rest of a 33 ms period, a would-block pass sleeps 5 ms and an error
  // pass 1 s, each decided afresh per pass, as "mixed" shows. Work time comes off the frame
  // period: 33 - 10 gives 23 ms, and 40 ms of work leaves nothing, so no sleep is recorded at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.grab_takes(c.work);
    // The pass number picks the step. at() throws if the loop grabs more often than the case
    // scripts, which is why max_passes equals the step count.
    w.grabber.script = [&](int n) { return c.steps.at(static_cast<size_t>(n)); };
    w.max_passes = static_cast<int>(c.steps.size());
    w.run();
    EXPECT_EQ(w.sleeps, c.sleeps);
  }
}

TEST(CaptureLoop, ALastingErrorRepeatsItsLineOncePerPass) {
  World w;
  w.grabber.script = [](int) { return Step{Status::Error, "X connection lost"}; };
  w.max_passes = 3;
  w.run();
  // A lasting error logs one line per pass, three for three passes, and no frame is sent.
  EXPECT_EQ(w.count("err: [Capture] Capture error: X connection lost"), 3u);
  EXPECT_EQ(w.grabber.created_count, 1);  // never created anew
  EXPECT_EQ(w.app.count(), 0u);
}

TEST(CaptureLoop, FpsLineGivesTheWindowCountDividedByFive) {
  World w;
  // Each pass starts 33 ms after the previous and checks the window 17 ms in: the pass
  // starting at 4983 ms is the 152nd and the first to see 5 s.
  w.grab_takes(17ms);
  w.max_passes = 152;
  w.run();
  const auto fps = std::find(w.log.begin(), w.log.end(), "out: [Capture] FPS: 30");
  ASSERT_NE(fps, w.log.end());
  // All 152 frames are emitted before the FPS line, so the window counts the frame of the pass
  // that reaches 5 s. 152 / 5 is 30.4, and the line shows 30, rounded down to a whole number.
  EXPECT_EQ(std::count(w.log.begin(), fps, "emit 64x48"), 152);
  // Only one pass reaches the 5 s mark before the run ends, so there is only one FPS line.
  EXPECT_EQ(w.count("out: [Capture] FPS:"), 1u);
}

TEST(CaptureLoop, OneFrameAfterAStillMinuteGivesZero) {
  World w;
  // 12000 passes of "would block" (60 s of 5 ms sleeps), then one frame.
  w.grabber.script = [](int n) { return n < 12000 ? Step{Status::WouldBlock} : Step{}; };
  w.max_passes = 12001;
  w.run();
  EXPECT_EQ(w.app.count(), 1u);
  EXPECT_EQ(w.count("out: [Capture] FPS:"), 1u);
  // The single frame arrives after more than 5 s, so its own pass writes the line with a count of
  // 1, and 1 / 5 in whole numbers is 0.
  EXPECT_EQ(w.count("out: [Capture] FPS: 0"), 1u);
}

TEST(CaptureLoop, StillDesktopSendsNothingAndCountsNothing) {
  World w;
  w.grabber.script = [](int) { return Step{Status::WouldBlock}; };
  w.max_passes = 4000;  // 20 s
  w.run();
  EXPECT_EQ(w.app.count(), 0u);
  // With 20 s of nothing grabbed, no FPS line appears, so a pass that grabs nothing never writes
  // one.
  EXPECT_EQ(w.count("out: [Capture] FPS:"), 0u);
}

TEST(CaptureLoop, ShortFramesAreCountedButNotSent) {
  World w;
  w.grab_takes(17ms);
  w.grabber.script = [](int) { return Step{Status::Frame, "", 1}; };
  w.max_passes = 152;
  w.run();
  EXPECT_EQ(w.app.count(), 0u);
  // Short frames are not emitted but still enter the count: 152 of them give "FPS: 30", just as
  // full frames do.
  EXPECT_EQ(w.count("out: [Capture] FPS: 30"), 1u);
}

TEST(CaptureLoop, RowsArePaddedByThePitch) {
  World w;
  // Rows 64 bytes longer than width * 4 must still give a frame, so the loop has to step through
  // rows by the pitch.
  w.grabber.pitch_extra = 64;
  w.max_passes = 1;
  w.run();
  EXPECT_EQ(w.app.count(), 1u);
}

// Reads only the JPEG header and returns its width or its height. w and h start at 0, so an
// unreadable header gives 0 and the size checks fail.
uint32_t jpeg_dim(const std::vector<uint8_t>& jpeg, bool width) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return static_cast<uint32_t>(width ? w : h);
}

TEST(CaptureLoop, SendsAtMost1920WideWithTheHeightScaledDown) {
  const struct {
    uint32_t w, h, sent_w, sent_h;
  } cases[] = {{1920, 1080, 1920, 1080}, {1921, 1080, 1920, 1079}, {2560, 1440, 1920, 1080},
               {3840, 2160, 1920, 1080}, {3440, 1440, 1920, 803},  {1280, 720, 1280, 720}};
  // Widths above 1920 are cut to 1920 and the height is scaled and rounded down. For 1921x1080,
  // 1080 * 1920 / 1921 = 1079.4, giving 1079; for 3440x1440 the height is 803.7, giving 803. The
  // display's offset of (100, 50) plays no part.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    World w;
    w.grabber.displays = {testing::rect(100, 50, c.w, c.h)};
    w.max_passes = 1;
    w.run();
    const auto emitted = w.app.all();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "screen-frame");
    const auto j = nlohmann::json::parse(emitted[0].payload);
    EXPECT_EQ(j["width"], c.sent_w);
    EXPECT_EQ(j["height"], c.sent_h);
    EXPECT_EQ(j["format"], "jpeg");
    const auto jpeg = j["data"].get<std::vector<uint8_t>>();
    EXPECT_EQ(jpeg_dim(jpeg, true), c.sent_w);
    EXPECT_EQ(jpeg_dim(jpeg, false), c.sent_h);
    // The array's position goes with the frame, so the shell need not look for it.
    const auto& array = emitted[0].array;
    ASSERT_TRUE(array);
    EXPECT_EQ(array->key, "data");
    EXPECT_EQ(array->count, jpeg.size());
    ASSERT_LE(array->end, emitted[0].payload.size());
    // dump() gives the compact "[255,216,...]" text, so begin to end must span exactly the array,
    // brackets included.
    EXPECT_EQ(emitted[0].payload.substr(array->begin, array->end - array->begin), j["data"].dump());
  }
}

}  // namespace
}  // namespace murvex::capture
