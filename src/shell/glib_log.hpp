#pragma once
// GLib's, GTK's and WebKit's own messages go through the program's log filter and format, each
// under its GLib domain as the target.

namespace murvex::shell {

// Before GTK starts, so its first messages are caught too.
void route_glib_logs();

}  // namespace murvex::shell
