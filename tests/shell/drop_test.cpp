// File drops belong to the shell: the web view must not be a drop target once the window is up.

#include <gtest/gtest.h>

#include "gtk_display.hpp"
#include "shell/gtk_shell.hpp"

namespace murvex::shell {
namespace {

bool accepts_uris(GtkWidget* w) {
  GtkTargetList* targets = gtk_drag_dest_get_target_list(w);
  guint info = 0;
  return targets &&
         gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"), &info);
}

TEST(FileDrops, GoToTheWindowNotThePage) {
  ASSERT_TRUE(testing::gtk_on_xvfb());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  ASSERT_TRUE(gtk_drag_dest_get_target_list(view)) << "the web view starts as a drop target";

  take_file_drops(window, view);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();

  EXPECT_FALSE(gtk_drag_dest_get_target_list(view));
  EXPECT_TRUE(accepts_uris(window));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace murvex::shell
