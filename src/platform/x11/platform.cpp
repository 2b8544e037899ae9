#include "platform/x11/platform.hpp"

#include "platform/x11/clipboard_backend.hpp"
#include "platform/x11/monitors.hpp"

#ifdef MURVEX_HAVE_X11_GRABBER
#include "platform/x11/grabber/x11_grabber.hpp"
#endif

namespace murvex::platform::x11 {

Platform make_platform() {
  Platform platform;
#ifdef MURVEX_HAVE_X11_GRABBER
  platform.grabber = make_grabber();
#endif
  platform.monitors = make_monitor_lister();
  platform.clipboard = make_clipboard_backend();
  return platform;
}

}  // namespace murvex::platform::x11
