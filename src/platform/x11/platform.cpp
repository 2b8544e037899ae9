/*
 * Builds the X11 Platform from its three parts, the grabber, the monitor lister and the clipboard
 * backend, each made by its own factory.
 */
#include "platform/x11/platform.hpp"

#include "platform/x11/clipboard_backend.hpp"
#include "platform/x11/grabber.hpp"
#include "platform/x11/monitors.hpp"

namespace murvex::platform::x11 {

Platform make_platform() {
  Platform platform;
  platform.grabber = make_grabber();
  platform.monitors = make_monitor_lister();
  platform.clipboard = make_clipboard_backend();
  return platform;
}

}  // namespace murvex::platform::x11
