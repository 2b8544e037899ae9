#pragma once
// One X server and one GTK for the whole test program: GTK opens its display only once.

#include <gtk/gtk.h>

#include "support/xvfb.hpp"

namespace murvex::testing {

inline bool gtk_on_xvfb() {
  static Xvfb xvfb("800x600x24");
  static const bool ok = xvfb.ok() && gtk_init_check(nullptr, nullptr);
  return ok;
}

}  // namespace murvex::testing
