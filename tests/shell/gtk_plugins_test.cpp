// The shell's GTK pieces that leak easily: run under LeakSanitizer, a leak of ours fails.

#include <gtest/gtest.h>

#include "shell/gtk_shell.hpp"
#include "shell/plugins/dialog.hpp"
#include "support/xvfb.hpp"

namespace murvex::shell {
namespace {

TEST(AnswerValue, CarriesTheMarkAndTheBodyAndKeepsNothing) {
  JSCContext* context = jsc_context_new();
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
  g_object_unref(context);
}

TEST(DialogParent, IsTheActiveWindowAndKeepsNoList) {
  testing::Xvfb xvfb("800x600x24");
  ASSERT_TRUE(xvfb.ok());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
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

}  // namespace
}  // namespace murvex::shell
