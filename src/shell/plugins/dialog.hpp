#pragma once
// The dialog plug-in's GTK pieces, for its tests.

#include <gtk/gtk.h>

namespace murvex::shell {

// The active top-level window, the parent a dialog is opened over; null when none is active.
GtkWindow* dialog_parent();

}  // namespace murvex::shell
