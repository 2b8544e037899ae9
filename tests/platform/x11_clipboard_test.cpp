#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "platform/x11/clipboard_backend.hpp"
#include "support/xvfb.hpp"
#include "x11_test_util.hpp"

namespace murvex::platform::x11 {
namespace {

using murvex::testing::run;
using murvex::testing::TempFile;
using murvex::testing::TestDisplay;

murvex::testing::Xvfb xvfb("1280x720x24");

const std::string kNotAvailable =
    "Clipboard access failed: The clipboard contents were not available in the requested "
    "format or the clipboard is empty.";
const std::string kHeldByOther =
    "Clipboard access failed: The native clipboard is not accessible due to being held by "
    "another party.";
const std::string kNotConvertible =
    "Clipboard access failed: The image or the text that was about the be transferred to/from "
    "the clipboard could not be converted to the appropriate format.";

// Larger than one X request, so both sides go incremental.
const std::string kLarge = [] {
  std::string s;
  for (int i = 0; s.size() < 3 * 1024 * 1024; ++i) s += "line " + std::to_string(i) + " é😀\n";
  return s;
}();

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(test_.ok());
  }

  // Puts `bytes` on the clipboard through xclip, which keeps serving it in the background.
  void xclip_in(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const Window before = test_.owner();
    TempFile file(bytes);
    ASSERT_EQ(
        run("xclip -selection clipboard -t " + target + " -i " + file.path() + " >/dev/null 2>&1")
            .status,
        0);
    ASSERT_TRUE(test_.wait_owner_change(before)) << "xclip did not take the clipboard";
  }

  murvex::testing::CommandResult xclip_out(const std::string& target = "UTF8_STRING") {
    return run("timeout 20 xclip -selection clipboard -t " + target + " -o 2>/dev/null");
  }

  TestDisplay test_;
  std::shared_ptr<clipboard::Backend> backend_ = make_clipboard_backend();
};

struct ReadCase {
  const char* label;
  std::string on_clipboard;
  std::string text;   // expected text when `error` is empty
  std::string error;  // expected failure text
};

class ReadFromXclip : public X11Clipboard, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFromXclip, AnswersTheOwnersText) {
  xclip_in(GetParam().on_clipboard);
  const auto got = clipboard::get_clipboard_text(*backend_);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got.value() == GetParam().text) << "size " << got.value().size();
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadFromXclip,
    ::testing::Values(ReadCase{"ascii", "hello world", "hello world", ""},
                      ReadCase{"accents", "café crème déjà vu", "café crème déjà vu", ""},
                      ReadCase{"outside_basic_plane", "clef 𝄞 and 😀", "clef 𝄞 and 😀", ""},
                      ReadCase{"empty", "", "", ""},
                      ReadCase{"cut_at_zero", std::string("before\0after", 12), "before", ""},
                      ReadCase{"incremental", kLarge, kLarge, ""},
                      ReadCase{"invalid_utf8", "bad \xff\xfe bytes", "", kNotConvertible}),
    [](const auto& info) { return std::string(info.param.label); });

struct WriteCase {
  const char* label;
  std::string text;
};

class WriteToXclip : public X11Clipboard, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteToXclip, OtherProgramsReadIt) {
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, GetParam().text).ok());
  const auto out = xclip_out();
  ASSERT_EQ(out.status, 0);
  EXPECT_TRUE(out.out == GetParam().text) << "size " << out.out.size();
}

INSTANTIATE_TEST_SUITE_P(Texts, WriteToXclip,
                         ::testing::Values(WriteCase{"ascii", "hello world"},
                                           WriteCase{"accents", "café crème déjà vu"},
                                           WriteCase{"outside_basic_plane", "clef 𝄞 and 😀"},
                                           WriteCase{"empty", ""},
                                           WriteCase{"incremental", kLarge}),
                         [](const auto& info) { return std::string(info.param.label); });

struct OwnCase {
  const char* label;
  std::string written;
  std::string read;
};

class WriteThenRead : public X11Clipboard, public ::testing::WithParamInterface<OwnCase> {};

TEST_P(WriteThenRead, AnswersOurOwnText) {
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, GetParam().written).ok());
  const auto got = clipboard::get_clipboard_text(*backend_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Texts, WriteThenRead,
                         ::testing::Values(OwnCase{"accents_and_emoji", "Grüße 😀", "Grüße 😀"},
                                           OwnCase{"empty", "", ""},
                                           OwnCase{"cut_at_zero", std::string("ab\0cd", 5), "ab"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(X11Clipboard, ImageOnlyIsNotAvailableAsText) {
  xclip_in("\x89PNG\r\n\x1a\n not really an image", "image/png");
  const auto got = clipboard::get_clipboard_text(*backend_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNotAvailable);
}

TEST_F(X11Clipboard, NoOwnerIsNotAvailable) {
  test_.clear_clipboard();
  const auto got = clipboard::get_clipboard_text(*backend_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNotAvailable);
}

TEST_F(X11Clipboard, OwnerThatNeverAnswersIsHeldByAnotherParty) {
  const Window silent = test_.take_clipboard_and_stay_silent();
  const auto got = clipboard::get_clipboard_text(*backend_);
  // Taking the selection needs no answer from the old owner, so a write still goes through.
  const auto written = clipboard::set_clipboard_text(*backend_, "after the silent one");
  const auto again = clipboard::get_clipboard_text(*backend_);
  test_.destroy(silent);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kHeldByOther);
  EXPECT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), "after the silent one");
}

// One call at a time has the clipboard open; a call that finds it open gives up after a few
// short attempts instead of waiting for the one that holds it.
TEST_F(X11Clipboard, WhileAReadWaitsForASilentOwnerOtherCallsFailAtOnce) {
  const Window silent = test_.take_clipboard_and_stay_silent();
  auto holder =
      std::async(std::launch::async, [&] { return clipboard::get_clipboard_text(*backend_); });
  // The holder opens the clipboard at once and then waits up to a second for the owner.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto read = clipboard::get_clipboard_text(*backend_);
  const auto written = clipboard::set_clipboard_text(*backend_, "not while it is open");
  const bool holder_still_waiting =
      holder.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  const auto held = holder.get();
  // Closed again: the next write goes through.
  const auto after = clipboard::set_clipboard_text(*backend_, "once it is closed");
  test_.destroy(silent);

  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kHeldByOther);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kHeldByOther);
  EXPECT_TRUE(holder_still_waiting) << "the other calls waited for the one holding the clipboard";
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), kHeldByOther);
  EXPECT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(xclip_out().out, "once it is closed");
}

TEST_F(X11Clipboard, WriteReplacesEveryFormatOfThePreviousOwner) {
  xclip_in("\x89PNG\r\n\x1a\n", "image/png");
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, "text now").ok());
  EXPECT_NE(xclip_out("image/png").status, 0);
  const auto targets = xclip_out("TARGETS");
  ASSERT_EQ(targets.status, 0);
  EXPECT_EQ(targets.out, "TARGETS\nUTF8_STRING\n");
}

TEST_F(X11Clipboard, AnotherProgramTakingTheClipboardEndsOurText) {
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, "ours").ok());
  xclip_in("theirs");
  const auto got = clipboard::get_clipboard_text(*backend_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), "theirs");
  // And ours again after a new write.
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, "ours again").ok());
  const auto out = xclip_out();
  EXPECT_EQ(out.out, "ours again");
}

TEST_F(X11Clipboard, ServesManyReadersAfterOneWrite) {
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, "still here").ok());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(xclip_out().out, "still here") << "read " << i;
}

// Calls that meet the clipboard open may fail as held by another party, and only so.
TEST_F(X11Clipboard, ConcurrentWritersReadersAndOtherProgramsSeeWholeTexts) {
  const std::vector<std::string> texts = {"first", "zweite ü", "third 😀", "4"};
  auto known = [&](const std::string& s) {
    return std::find(texts.begin(), texts.end(), s) != texts.end();
  };
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (const std::string& text : texts) {
    threads.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i) {
        const auto written = clipboard::set_clipboard_text(*backend_, text);
        if (written.ok()) {
          ++done;
        } else if (written.error() != kHeldByOther) {
          ++failures;
        }
        const auto got = clipboard::get_clipboard_text(*backend_);
        if (got.ok()) {
          ++done;
          if (!known(got.value())) ++failures;
        } else if (got.error() != kHeldByOther) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      const auto out = xclip_out();
      if (out.status == 0 && !known(out.out)) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(done.load(), 0);
  EXPECT_TRUE(known(xclip_out().out));
}

// Past 64 MiB an incoming transfer is refused, not collected without end: as not available
// when the pieces come fast enough to reach that size within the call's second, else as held.
// Either way the read stops, and the clipboard is soon closed again for the next call.
TEST_F(X11Clipboard, AnIncrementalTextPastTheBoundIsRefused) {
  xclip_in(std::string((size_t{64} << 20) + 1, 'a'));
  const auto got = clipboard::get_clipboard_text(*backend_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == kNotAvailable || got.error() == kHeldByOther) << got.error();
  Result<void> written = error("not tried");
  for (int i = 0; i < 20 && !written.ok(); ++i) {
    written = clipboard::set_clipboard_text(*backend_, "after the large one");
    if (!written.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(written.ok()) << written.error();
}

// Another client takes the clipboard and grabs the server at once: our owner thread is held in
// the round trip that checks the clear and cannot take the next write in time. That write is
// reported as failed, so it must not take the clipboard once the server is free again.
TEST_F(X11Clipboard, AWriteReportedAsFailedChangesNothing) {
  ASSERT_TRUE(clipboard::set_clipboard_text(*backend_, "first").ok());
  ::Display* d = test_.get();
  const Window theirs = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, test_.atom("CLIPBOARD"), theirs, CurrentTime);
  XGrabServer(d);
  XSync(d, False);
  std::thread release([d] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    XUngrabServer(d);
    XSync(d, False);
  });
  const auto written = clipboard::set_clipboard_text(*backend_, "second");
  release.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the owner thread goes on
  if (written.ok()) {
    EXPECT_EQ(xclip_out().out, "second");
  } else {
    EXPECT_EQ(test_.owner(), theirs) << written.error();
  }
  test_.destroy(theirs);
}

TEST_F(X11Clipboard, ProgramExitsCleanlyWhileOwning) {
  // The helper writes, keeps the clipboard until its standard input ends, then returns from
  // main with its owner thread still running.
  const std::string helper = murvex::testing::program_dir() + "/x11_clipboard_owner";
  const Window before = test_.owner();
  FILE* child = popen(("exec timeout 30 " + helper + " 'from the helper'").c_str(), "w");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(test_.wait_owner_change(before));
  const Window helper_window = test_.owner();
  EXPECT_EQ(xclip_out().out, "from the helper");
  const int status = pclose(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Gone with its connection: nobody owns the clipboard any more.
  ASSERT_TRUE(test_.wait_owner_change(helper_window));
  EXPECT_EQ(test_.owner(), static_cast<Window>(None));
  const auto got = clipboard::get_clipboard_text(*backend_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNotAvailable);
}

}  // namespace
}  // namespace murvex::platform::x11
