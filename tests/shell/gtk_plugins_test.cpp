// The shell's GTK pieces that leak easily: run under LeakSanitizer, a leak of ours fails.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gtk_display.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins/dialog.hpp"

namespace murvex::shell {
namespace {

TEST(AnswerValue, CarriesTheMarkAndTheBodyAndKeepsNothing) {
  // Kept for the whole program: the engine's own teardown trips UBSan's type check.
  static JSCContext* const context = jsc_context_new();
  const struct {
    Answer answer;
    const char* text;
  } cases[] = {{{true, "[1,2]"}, "1[1,2]"}, {{false, "no"}, "0no"}, {{true, ""}, "1"}};
  for (int round = 0; round < 100; ++round) {
    for (const auto& c : cases) {
      JSCValue* value = answer_value(context, c.answer);
      gchar* text = jsc_value_to_string(value);
      EXPECT_STREQ(text, c.text);
      g_free(text);
      g_object_unref(value);
    }
  }
}

TEST(DialogParent, IsTheActiveWindowAndKeepsNoList) {
  ASSERT_TRUE(testing::gtk_on_xvfb());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  while (gtk_events_pending()) gtk_main_iteration();
  // Without a window manager the window may or may not hold the focus.
  for (int i = 0; i < 100; ++i) {
    GtkWindow* parent = dialog_parent();
    EXPECT_TRUE(parent == nullptr || parent == GTK_WINDOW(window));
  }
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration();
}

// A worker emits while the main loop is busy: the frames it had no time for are replaced by the
// newest, every other event arrives, in order.
TEST(MainThreadEvents, DropStaleFramesOnlyWhileTheMainLoopIsBlocked) {
  ASSERT_TRUE(is_main_thread());
  std::vector<std::pair<std::string, std::string>> delivered;
  MainThreadEvents events([&](std::string_view event, std::string_view payload) {
    EXPECT_TRUE(is_main_thread());
    delivered.emplace_back(event, payload);
  });
  constexpr int kFrames = 300;
  std::thread worker([&] {
    for (int i = 0; i < kFrames; ++i) {
      events.post("screen-frame", std::to_string(i));
      if (i % 10 == 0) events.post("file-progress", std::to_string(i));
    }
  });
  worker.join();  // the main loop does not run meanwhile
  EXPECT_EQ(events.pending(), kFrames / 10 + 1u);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(events.pending(), 0u);
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < kFrames; i += 10) want.emplace_back("file-progress", std::to_string(i));
  want.emplace_back("screen-frame", std::to_string(kFrames - 1));
  EXPECT_EQ(delivered, want);

  // With the loop running, no frame is lost.
  delivered.clear();
  for (int i = 0; i < 5; ++i) {
    std::thread([&] { events.post("screen-frame", std::to_string(i)); }).join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  EXPECT_EQ(delivered.size(), 5u);
}

}  // namespace
}  // namespace murvex::shell
