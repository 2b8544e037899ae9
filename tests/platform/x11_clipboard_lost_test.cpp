// Without an X server, after it went away or while it is stopped, the clipboard answers errors
// and the process goes on. Kept apart from the other clipboard tests: it kills its server.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "platform/x11/clipboard_backend.hpp"
#include "support/xvfb.hpp"

namespace murvex::platform::x11 {
namespace {

constexpr const char* kPrefix = "Clipboard access failed: ";
const std::string kHeldByOther =
    "Clipboard access failed: The native clipboard is not accessible due to being held by "
    "another party.";
const std::string kPlaceFailed =
    "Clipboard access failed: Unknown error while interacting with the clipboard: Could not "
    "place the specified text to the clipboard";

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

// A server that stops answering (SIGSTOP) holds no caller past the bound of about a second:
// the first call gives up, and while its work is still stuck the clipboard counts as open, so
// the next call fails at once. A write given up on changes nothing once the server goes on.
TEST(X11ClipboardStoppedServer, CallsAnswerWithinTheBoundAndAWithdrawnWriteChangesNothing) {
  auto backend = make_clipboard_backend();
  murvex::testing::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend, "before the stop").ok());

  using Call = std::function<std::string()>;  // the error text, empty on success
  const Call read = [&] {
    const auto r = clipboard::get_clipboard_text(*backend);
    return r.ok() ? std::string() : r.error();
  };
  const Call write = [&] {
    const auto r = clipboard::set_clipboard_text(*backend, "during the stop");
    return r.ok() ? std::string() : r.error();
  };
  struct Case {
    const char* label;
    Call first;
    std::string first_error;
    Call second;
  };
  const Case cases[] = {
      {"write_first", write, kPlaceFailed, read},
      {"read_first", read, kHeldByOther, write},
  };
  // Generous against a loaded machine; without a bound the calls wait as long as the server.
  constexpr auto kAnswered = std::chrono::seconds(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(kill(xvfb.pid(), SIGSTOP), 0);
    auto first = std::async(std::launch::async, c.first);
    const bool first_answered = first.wait_for(kAnswered) == std::future_status::ready;
    auto second = std::async(std::launch::async, c.second);
    const bool second_answered = second.wait_for(kAnswered) == std::future_status::ready;
    ASSERT_EQ(kill(xvfb.pid(), SIGCONT), 0);
    EXPECT_TRUE(first_answered);
    EXPECT_TRUE(second_answered);
    EXPECT_EQ(first.get(), c.first_error);
    EXPECT_EQ(second.get(), kHeldByOther);

    // Once the stuck work is done the clipboard opens again, still holding the text from
    // before the stop.
    std::string got = "never opened";
    for (int i = 0; i < 50; ++i) {
      const auto r = clipboard::get_clipboard_text(*backend);
      if (r.ok()) {
        got = r.value();
        break;
      }
      EXPECT_EQ(r.error(), kHeldByOther);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, "before the stop");
  }
}

}  // namespace
}  // namespace murvex::platform::x11
