// The X11 grabber on screens set up per test: two logical monitors, a 4K screen that is sent
// scaled, and a server that goes away under a capturer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "capture/capture.hpp"
#include "capture/control.hpp"
#include "capture/fakes.hpp"
#include "platform/x11/grabber.hpp"
#include "platform/x11/monitors.hpp"
#include "support/xvfb.hpp"
#include "x11_capture_support.hpp"

namespace murvex::capture {
namespace {

using namespace std::chrono_literals;
using Status = GrabbedFrame::Status;
using testing::Rgb;

// Runs a capture of `index` until a frame shows `probe` near `colour`; gives that frame.
testing::DecodedFrame capture_until(std::shared_ptr<Grabber> grabber, uint64_t index,
                                    testing::Painter& painter, Rgb colour, int px, int py) {
  CaptureSlot slot;
  auto app = std::make_shared<testing::RecordingApp>();
  EXPECT_TRUE(start_screen_capture(slot, app, grabber, index).ok());
  testing::DecodedFrame found;
  testing::eventually([&] {
    painter.fill(0, 0, 1, 1, {0, 0, 0});  // keeps frames coming
    const auto all = app->all();
    if (all.empty()) return false;
    found = testing::decode_payload(all.back().payload);
    return !found.rgb.empty() && px < found.jpeg_width && py < found.jpeg_height &&
           testing::near(found.at(px, py), colour);
  });
  stop_screen_capture(slot);
  // Not left running into the next case, nor into the exit.
  EXPECT_TRUE(wait_for_capture_threads(std::chrono::seconds(10)));
  return found;
}

TEST(X11Screens, TwoLogicalMonitorsByIndexAndPastTheEnd) {
  murvex::testing::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(std::system("xrandr --setmonitor left 1200/254x1080/286+0+0 screen && "
                        "xrandr --setmonitor right 720/190x1080/286+1200+0 none"),
            0);
  auto grabber = platform::x11::make_grabber();
  auto displays = grabber->list_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays.value().size(), 2u);
  // The list the page picks a displayIndex from is the capture's, in the same order.
  const auto monitors = platform::x11::make_monitor_lister()->list();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), displays.value().size());
  for (size_t i = 0; i < monitors->size(); ++i) {
    const MonitorInfo& m = (*monitors)[i];
    const Display& d = displays.value()[i];
    EXPECT_EQ(d.left, m.x) << i;
    EXPECT_EQ(d.top, m.y) << i;
    EXPECT_EQ(d.right, m.x + static_cast<int32_t>(m.width)) << i;
    EXPECT_EQ(d.bottom, m.y + static_cast<int32_t>(m.height)) << i;
  }
  const Display d0 = displays.value()[0], d1 = displays.value()[1];
  EXPECT_EQ(d0.left, 0);
  EXPECT_EQ(d0.right, 1200);
  EXPECT_EQ(d1.left, 1200);
  EXPECT_EQ(d1.right, 1920);
  EXPECT_EQ(d1.bottom, 1080);

  testing::Painter painter;
  ASSERT_TRUE(painter.ok());
  const Rgb left{230, 30, 30}, right{30, 30, 230};
  painter.fill(0, 0, 1200, 1080, left);
  painter.fill(1200, 0, 720, 1080, right);

  const struct {
    uint64_t index;
    uint32_t width;
    Rgb colour;
  } cases[] = {{1, 720, right}, {0, 1200, left}, {2, 1200, left}, {7, 1200, left}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto f = capture_until(grabber, c.index, painter, c.colour, 300, 500);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.jpeg_width, static_cast<int>(c.width));
    ASSERT_FALSE(f.rgb.empty());
    EXPECT_TRUE(testing::near(f.at(int(c.width) - 10, 1070), c.colour));
  }

  // Changes on the other display are nothing new for this one.
  auto c = grabber->create_capturer(d1);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c.value()->grab().status, Status::Frame);
  painter.fill(0, 0, 1200, 1080, right);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(c.value()->grab().status, Status::WouldBlock) << i;
    std::this_thread::sleep_for(5ms);
  }
  painter.fill(1199, 0, 2, 2, left);  // crosses into this display
  GrabbedFrame f;
  ASSERT_TRUE(testing::eventually([&] {
    f = c.value()->grab();
    return f.status == Status::Frame;
  }));
  EXPECT_EQ(f.data[2], left.r);  // the display's own first pixel
}

TEST(X11Screens, A4kScreenIsSentAt1920By1080) {
  murvex::testing::Xvfb xvfb("3840x2160x24");
  ASSERT_TRUE(xvfb.ok());
  testing::Painter painter;
  ASSERT_TRUE(painter.ok());
  const Rgb back{20, 160, 90}, box{250, 250, 10};
  painter.fill(0, 0, 3840, 2160, back);
  painter.fill(2000, 1000, 800, 400, box);  // 1000..1400 x 500..700 once scaled
  const auto f = capture_until(platform::x11::make_grabber(), 0, painter, box, 1200, 600);
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_EQ(f.jpeg_width, 1920);
  EXPECT_EQ(f.jpeg_height, 1080);
  ASSERT_FALSE(f.rgb.empty());
  EXPECT_TRUE(testing::near(f.at(500, 300), back));
  EXPECT_TRUE(testing::near(f.at(1900, 1070), back));
}

TEST(X11Screens, WithoutShmAndDamageEveryGrabIsANewImage) {
  // A server without the shared-memory and damage extensions.
  murvex::testing::Xvfb xvfb("320x200x24", {"-extension", "MIT-SHM", "-extension", "DAMAGE"});
  ASSERT_TRUE(xvfb.ok());
  testing::Painter painter;
  ASSERT_TRUE(painter.ok());
  painter.fill(0, 0, 320, 200, {9, 99, 199});
  auto grabber = platform::x11::make_grabber();
  auto c = grabber->create_capturer({0, 0, 320, 200});
  ASSERT_TRUE(c) << c.error();
  for (int i = 0; i < 3; ++i) {
    const GrabbedFrame f = c.value()->grab();
    ASSERT_EQ(f.status, Status::Frame) << f.error;
    ASSERT_GE(f.size, f.pitch * 200);
    const uint8_t* px = f.data + 100 * f.pitch + 200 * 4;
    EXPECT_EQ(px[0], 199);
    EXPECT_EQ(px[1], 99);
    EXPECT_EQ(px[2], 9);
  }
}

TEST(X11Screens, ALostServerIsAnErrorNotAnExit) {
  auto xvfb = std::make_unique<murvex::testing::Xvfb>("640x480x24");
  ASSERT_TRUE(xvfb->ok());
  auto grabber = platform::x11::make_grabber();
  auto c = grabber->create_capturer({0, 0, 640, 480});
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c.value()->grab().status, Status::Frame);
  xvfb.reset();  // the server goes away
  // Tests running beside this one may start a server on the number just freed.
  setenv("DISPLAY", ":32000", 1);
  GrabbedFrame f;
  ASSERT_TRUE(testing::eventually([&] {
    f = c.value()->grab();
    return f.status == Status::Error;
  }));
  EXPECT_EQ(f.error, "X connection lost");
  EXPECT_EQ(c.value()->grab().error, "X connection lost");
  c.value().reset();

  auto listed = grabber->list_displays();
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("cannot open X display"), std::string::npos) << listed.error();
  EXPECT_FALSE(grabber->create_capturer({0, 0, 640, 480}));
}

}  // namespace
}  // namespace murvex::capture
