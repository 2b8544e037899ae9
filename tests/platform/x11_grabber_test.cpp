// The X11 grabber on a private Xvfb: the display list, pixels as drawn, "would block" while
// nothing changes, and whole captures whose frames are JPEGs of what was drawn.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "capture/control.hpp"
#include "capture/fakes.hpp"
#include "platform/x11/grabber.hpp"
#include "support/xvfb.hpp"
#include "x11_capture_support.hpp"

namespace murvex::capture {
namespace {

using namespace std::chrono_literals;
using Status = GrabbedFrame::Status;
using testing::Painter;
using testing::Rgb;

// One Xvfb serves the whole suite and is made and deleted with it, so whatever a test paints stays
// on screen for the next. Each test therefore paints the area it checks before it grabs.
class X11Grabber : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb = new murvex::testing::Xvfb("1920x1080x24"); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb->ok());
    ASSERT_TRUE(painter.ok());
    // Each test gets a grabber of its own, made only after the server and painter are confirmed
    // usable.
    grabber = platform::x11::make_grabber();
  }
  // Grabs until a frame comes.
  GrabbedFrame next_frame(Capturer& c) {
    GrabbedFrame f;
    // eventually retries the lambda until it returns true. f keeps the last grab even when no
    // frame came, so the caller's status assertion is what reports a timeout.
    testing::eventually([&] {
      f = c.grab();
      return f.status != Status::WouldBlock;
    });
    return f;
  }
  static murvex::testing::Xvfb* xvfb;
  Painter painter;
  std::shared_ptr<Grabber> grabber;
};
murvex::testing::Xvfb* X11Grabber::xvfb = nullptr;

TEST_F(X11Grabber, ListsTheScreenAsOneDisplay) {
  auto displays = grabber->list_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays.value().size(), 1u);
  // The capture's Display, with left/top/right/bottom, not Xlib's. Right and bottom are exclusive
  // edges: a 1920-wide screen at 0 has right 1920.
  const Display d = displays.value()[0];
  EXPECT_EQ(d.left, 0);
  EXPECT_EQ(d.top, 0);
  EXPECT_EQ(d.right, 1920);
  EXPECT_EQ(d.bottom, 1080);
}

TEST_F(X11Grabber, GrabGivesTheDrawnPixelsAsBgrx) {
  auto c = grabber->create_capturer({0, 0, 1920, 1080});
  ASSERT_TRUE(c) << c.error();
  painter.fill(0, 0, 1920, 1080, {10, 200, 30});
  painter.fill(100, 50, 20, 10, {250, 5, 128});
  GrabbedFrame f = next_frame(*c.value());
  ASSERT_EQ(f.status, Status::Frame) << f.error;
  // Rows may be padded, so every offset uses pitch and not width * 4.
  ASSERT_GE(f.pitch, 1920u * 4);
  ASSERT_GE(f.size, f.pitch * 1080);
  const struct {
    int x, y;
    Rgb c;
  } probes[] = {{0, 0, {10, 200, 30}},
                {1919, 1079, {10, 200, 30}},
                {100, 50, {250, 5, 128}},
                {119, 59, {250, 5, 128}},
                {120, 59, {10, 200, 30}}};
  for (const auto& p : probes) {
    const uint8_t* px = f.data + p.y * f.pitch + p.x * 4;
    // The bytes are in BGRX order: 0 is blue, 1 green, 2 red, and byte 3 goes unchecked.
    EXPECT_EQ(px[0], p.c.b) << p.x << "," << p.y;
    EXPECT_EQ(px[1], p.c.g) << p.x << "," << p.y;
    EXPECT_EQ(px[2], p.c.r) << p.x << "," << p.y;
  }
}

TEST_F(X11Grabber, WouldBlockUntilTheScreenChanges) {
  auto c = grabber->create_capturer({0, 0, 1920, 1080});
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(next_frame(*c.value()).status, Status::Frame);  // the first grab always gives one
  // About 200 ms of a still screen, 40 grabs 5 ms apart, each of which must report nothing new.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(c.value()->grab().status, Status::WouldBlock) << i;
    std::this_thread::sleep_for(5ms);
  }
  painter.fill(5, 5, 2, 2, {1, 2, 3});
  const GrabbedFrame f = next_frame(*c.value());
  ASSERT_EQ(f.status, Status::Frame);
  // Offset 5*pitch + 5*4 + 2 is the red byte of pixel 5,5, painted with r = 1.
  EXPECT_EQ(f.data[5 * f.pitch + 5 * 4 + 2], 1);
  // A change that has been delivered is not reported a second time.
  EXPECT_EQ(c.value()->grab().status, Status::WouldBlock);
}

// Turns a BGRX pixel back into an Rgb.
Rgb pixel(const GrabbedFrame& f, int x, int y) {
  const uint8_t* px = f.data + y * f.pitch + x * 4;
  return {px[2], px[1], px[0]};
}

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Each frame after the first has every change since the grab before, wherever it was drawn,
// and keeps the rest as it was.
TEST_F(X11Grabber, EveryFrameHoldsEveryChangeSinceTheLastGrab) {
  auto c = grabber->create_capturer({0, 0, 1920, 1080});
  ASSERT_TRUE(c) << c.error();
  // Each step also checks pixels left by earlier steps. The green at 1805,1005 from the first step
  // is still expected in the fourth, since the 1500x1000 fill ends at 1499,999. 1700,500 is never
  // drawn and stays base.
  const Rgb base{10, 20, 30}, red{250, 0, 0}, green{0, 250, 0}, blue{0, 0, 250};
  painter.fill(0, 0, 1920, 1080, base);
  GrabbedFrame f = next_frame(*c.value());
  ASSERT_EQ(f.status, Status::Frame) << f.error;
  const struct {
    const char* name;
    std::vector<std::pair<std::array<int, 4>, Rgb>> draw;  // x, y, w, h and colour
    std::vector<std::pair<std::array<int, 2>, Rgb>> expect;
  } steps[] = {
      {"two far apart",
       {{{100, 100, 50, 50}, red}, {{1800, 1000, 10, 10}, green}},
       {{{100, 100}, red},
        {{149, 149}, red},
        {{150, 150}, base},
        {{1805, 1005}, green},
        {{960, 540}, base}}},
      {"one put back, one new",
       {{{100, 100, 50, 50}, base}, {{0, 1079, 1920, 1}, blue}},
       {{{120, 120}, base}, {{1805, 1005}, green}, {{1919, 1079}, blue}, {{0, 1078}, base}}},
      {"many small",
       {{{7, 7, 1, 1}, red}, {{9, 7, 1, 1}, green}, {{11, 7, 1, 1}, blue}},
       {{{7, 7}, red}, {{8, 7}, base}, {{9, 7}, green}, {{11, 7}, blue}, {{1919, 1079}, blue}}},
      // Read whole, then small changes on top of that again.
      {"most of the screen",
       {{{0, 0, 1500, 1000}, green}},
       {{{0, 0}, green}, {{1499, 999}, green}, {{1805, 1005}, green}, {{1919, 1079}, blue}}},
      {"small after most",
       {{{1600, 10, 4, 4}, red}},
       {{{1601, 11}, red}, {{1499, 999}, green}, {{1919, 1079}, blue}, {{1700, 500}, base}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // All rectangles of a step are painted before one grab, so a single frame must carry every one
    // of them.
    for (const auto& [r, colour] : step.draw) painter.fill(r[0], r[1], r[2], r[3], colour);
    f = next_frame(*c.value());
    ASSERT_EQ(f.status, Status::Frame) << f.error;
    for (const auto& [at, colour] : step.expect) {
      EXPECT_TRUE(same(pixel(f, at[0], at[1]), colour)) << at[0] << "," << at[1];
    }
  }
}

// Windows over the root are part of the screen: their pixels, and the root's again once gone.
TEST_F(X11Grabber, FramesShowTheWindowsOnTheScreen) {
  auto c = grabber->create_capturer({0, 0, 1920, 1080});
  ASSERT_TRUE(c) << c.error();
  const Rgb base{90, 90, 90}, colour{200, 100, 50};
  painter.fill(0, 0, 1920, 1080, base);
  ASSERT_EQ(next_frame(*c.value()).status, Status::Frame);
  // The window is 400x300 at 300,200. Its centre is 500,350, and 299,350 is the column just left
  // of it, where the root shows.
  const ::Window w = painter.window(300, 200, 400, 300, colour);
  ASSERT_NE(w, 0u);
  GrabbedFrame f;
  EXPECT_TRUE(testing::eventually([&] {
    f = c.value()->grab();
    return f.status == Status::Frame && same(pixel(f, 500, 350), colour);
  }));
  EXPECT_TRUE(same(pixel(f, 299, 350), base));
  painter.destroy(w);
  // Repainting the root gives the uncovered area a known colour and a change for the next grab.
  painter.fill(0, 0, 1920, 1080, base);
  EXPECT_TRUE(testing::eventually([&] {
    f = c.value()->grab();
    return f.status == Status::Frame && same(pixel(f, 500, 350), base);
  }));
}

TEST_F(X11Grabber, RefusesARectangleOutsideTheScreen) {
  // A zero-sized rectangle, one a column wider than the screen, and one with a negative left edge.
  const Display bad[] = {{0, 0, 0, 0}, {0, 0, 1921, 1080}, {-1, 0, 100, 100}};
  for (const auto& d : bad) {
    auto c = grabber->create_capturer(d);
    ASSERT_FALSE(c);
    EXPECT_FALSE(c.error().empty());
  }
}

// The whole road: start, frames of what is on screen, none while it is still, stop.
TEST_F(X11Grabber, CaptureSendsJpegsOfTheScreenAndNothingWhileStill) {
  CaptureSlot slot;
  auto app = std::make_shared<testing::RecordingApp>();
  painter.fill(0, 0, 1920, 1080, {0, 0, 0});
  // Captures display index 0, the whole screen here.
  ASSERT_TRUE(start_screen_capture(slot, app, grabber, 0).ok());
  const Rgb colours[] = {{220, 40, 40}, {40, 220, 40}, {40, 40, 220}, {200, 200, 200}};
  for (const Rgb& colour : colours) {
    painter.fill(0, 0, 1920, 1080, colour);
    // The black box covers 960..1359 x 540..839, so 1100,700 is inside it, while 10,10 and
    // 1900,1060 lie in the coloured part. near allows for JPEG loss.
    painter.fill(960, 540, 400, 300, {0, 0, 0});
    const bool seen = testing::eventually([&] {
      const auto all = app->all();
      if (all.empty()) return false;
      const auto f = testing::decode_payload(all.back().payload);
      // Frames of an earlier colour may still be last for a while, so the check loops until the
      // newest frame matches.
      return f.rgb.size() == 1920u * 1080 * 3 && testing::near(f.at(10, 10), colour) &&
             testing::near(f.at(1900, 1060), colour) && testing::near(f.at(1100, 700), {0, 0, 0});
    });
    ASSERT_TRUE(seen) << colour.r << "," << colour.g << "," << colour.b;
  }
  // Every recorded event is a screen frame at full size; a 1920x1080 screen is not scaled.
  for (const auto& e : app->all()) {
    ASSERT_EQ(e.event, "screen-frame");
    const auto f = testing::decode_payload(e.payload);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.jpeg_width, 1920);
    EXPECT_EQ(f.jpeg_height, 1080);
  }
  // Still screen: nothing more is sent.
  std::this_thread::sleep_for(300ms);
  const size_t settled = app->count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->count(), settled);
  stop_screen_capture(slot);
  // Stopping must also end the capture threads within ten seconds.
  EXPECT_TRUE(wait_for_capture_threads(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace murvex::capture
