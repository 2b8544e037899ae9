// The one connection kind of the X11 layer: opening and closing from many threads at once,
// counted protocol errors, the texts of a display that cannot be opened, a lost server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/x11/connection.hpp"
#include "platform/x11/monitors.hpp"
#include "support/xvfb.hpp"

namespace murvex::platform::x11 {
namespace {

// Captures ending while the next begins do exactly this; Xlib's extension bookkeeping used to
// corrupt the heap then (a crash within a few hundred cycles).
TEST(X11Connection, ManyThreadsOpenUseAndCloseAtOnce) {
  murvex::testing::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  constexpr int kThreads = 4, kCycles = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        auto c = Connection::open();
        if (!c) {
          ++failures;
          continue;
        }
        int major = 0, minor = 0;
        Bool pixmaps = False;
        XShmQueryVersion(c.value()->get(), &major, &minor, &pixmaps);
        const auto monitors = read_monitors(*c.value());
        if (!monitors || monitors->size() != 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(X11Connection, ProtocolErrorsAreCountedPerConnection) {
  murvex::testing::Xvfb xvfb("64x64x24");
  ASSERT_TRUE(xvfb.ok());
  auto a = Connection::open();
  auto b = Connection::open();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  for (int i = 0; i < 3; ++i) XFreePixmap(a.value()->get(), 0x1234567);  // no such pixmap
  XSync(a.value()->get(), False);
  XSync(b.value()->get(), False);
  EXPECT_EQ(a.value()->errors(), 3u);
  EXPECT_EQ(b.value()->errors(), 0u);
  EXPECT_FALSE(a.value()->lost());
}

TEST(X11Connection, ADisplayThatCannotBeOpenedSaysWhich) {
  const struct {
    const char* display;  // nullptr: unset
    const char* text;
  } cases[] = {
      {nullptr, "cannot open X display: DISPLAY is not set"},
      {"", "cannot open X display: DISPLAY is not set"},
      {":32001", "cannot open X display \":32001\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "unset");
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    const auto opened = Connection::open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
  }
}

TEST(X11Connection, ALostServerMarksTheConnectionAndClosingReturns) {
  auto xvfb = std::make_unique<murvex::testing::Xvfb>("64x64x24");
  ASSERT_TRUE(xvfb->ok());
  auto c = Connection::open();
  ASSERT_TRUE(c) << c.error();
  xvfb.reset();
  XSync(c.value()->get(), False);  // meets the hang-up; the process goes on
  EXPECT_TRUE(c.value()->lost());
  c.value().reset();  // must not wait on Xlib's lock forever
  // Tests running beside this one may start a server on the number just freed.
  setenv("DISPLAY", ":32000", 1);
  EXPECT_FALSE(Connection::open());
}

}  // namespace
}  // namespace murvex::platform::x11
