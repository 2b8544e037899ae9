// Without an X server, or after it went away, the clipboard answers errors and the process
// goes on. Kept apart from the other clipboard tests: it kills its server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "platform/x11/clipboard_backend.hpp"
#include "support/xvfb.hpp"

namespace murvex::platform::x11 {
namespace {

constexpr const char* kPrefix = "Clipboard access failed: ";

TEST(X11ClipboardWithoutServer, NoDisplayFailsWithAClearText) {
  struct Case {
    const char* display;  // nullptr: unset
    const char* detail;
  };
  const Case cases[] = {
      {nullptr, "cannot open X display: DISPLAY is not set"},
      {":986", "cannot open X display \":986\""},
  };
  auto backend = make_clipboard_backend();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "unset");
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    const std::string expected = std::string(kPrefix) + c.detail;
    const auto read = clipboard::get_clipboard_text(*backend);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), expected);
    const auto written = clipboard::set_clipboard_text(*backend, "text");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), expected);
  }
}

TEST(X11ClipboardWithoutServer, ServerGoingAwayWhileOwningIsAnErrorNotAnExit) {
  auto backend = make_clipboard_backend();
  {
    murvex::testing::Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(clipboard::set_clipboard_text(*backend, "soon gone").ok());
  }
  // Tests running beside this one may start a server on the number just freed.
  setenv("DISPLAY", ":32000", 1);
  // The owner thread notices the hang-up on its own; every call meanwhile fails cleanly.
  for (int i = 0; i < 3; ++i) {
    const auto written = clipboard::set_clipboard_text(*backend, "again");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().rfind(kPrefix, 0), 0u) << written.error();
    const auto read = clipboard::get_clipboard_text(*backend);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().rfind(kPrefix, 0), 0u) << read.error();
  }
  // A new server works again.
  murvex::testing::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend, "back").ok());
  const auto read = clipboard::get_clipboard_text(*backend);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "back");
}

}  // namespace
}  // namespace murvex::platform::x11
