/*
 * Checks that clipboard text goes to and from a Backend unchanged, and that every backend failure
 * becomes an access-failed error carrying the backend's own text. FakeBackend stands in for the
 * platform: it either fails with a text it was given or returns fixed content, and it records what
 * it is asked to write.
 */
#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clipboard/error.hpp"

namespace murvex::clipboard {
namespace {

// Answers what it was told to and remembers what it was given.
class FakeBackend : public Backend {
 public:
  // When set, both calls fail with this text and nothing is recorded.
  std::optional<std::string> failure;
  std::string content = "on the clipboard";
  std::optional<std::string> written;

  Result<std::string> read_text() override {
    if (failure) return error(*failure);
    return content;
  }
  Result<void> write_text(std::string_view text) override {
    if (failure) return error(*failure);
    written = std::string(text);
    return {};
  }
};

TEST(Clipboard, PassesTextThroughBothWays) {
  FakeBackend backend;
  const auto read = get_clipboard_text(backend);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), "on the clipboard");

  // The zero byte in the middle must survive the round trip; the string is built with length 9, so
  // the zero is part of it and the text doesn't stop there.
  const std::string text("with\0zero", 9);
  ASSERT_TRUE(set_clipboard_text(backend, text).ok());
  EXPECT_EQ(backend.written, text);
}

TEST(Clipboard, EveryBackendFailureIsAccessFailedWithItsText) {
  const char* failures[] = {
      "The native clipboard is not accessible due to being held by another party.",
      "cannot open X display: DISPLAY is not set",
      "",
  };
  // An empty failure text still gives the prefix, so the message ends in ": ".
  for (const char* failure : failures) {
    SCOPED_TRACE(failure);
    FakeBackend backend;
    backend.failure = failure;
    const std::string expected = std::string("Clipboard access failed: ") + failure;
    const auto read = get_clipboard_text(backend);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), expected);
    const auto written = set_clipboard_text(backend, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), expected);
    // A failing write leaves nothing recorded.
    EXPECT_FALSE(backend.written.has_value());
  }
}

TEST(ClipboardError, DisplayTexts) {
  using Kind = ClipboardError::Kind;
  EXPECT_EQ((ClipboardError{Kind::AccessFailed, "why"}.to_string()),
            "Clipboard access failed: why");
  EXPECT_EQ((ClipboardError{Kind::Empty, ""}.to_string()), "Clipboard is empty");
  EXPECT_EQ((ClipboardError{Kind::UnsupportedContentType, ""}.to_string()),
            "Unsupported content type");
}

}  // namespace
}  // namespace murvex::clipboard
