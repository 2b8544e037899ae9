// Linked into every X11 test program: installs the error handlers on the main thread before
// main, as the program does at start-up, so no test opens a connection without them.
#include "platform/x11/connection.hpp"

namespace {
[[maybe_unused]] const bool installed = (murvex::platform::x11::install_error_handlers(), true);
}  // namespace
