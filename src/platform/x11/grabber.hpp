#pragma once
#include <memory>

#include "capture/grabber.hpp"

namespace murvex::platform::x11 {

// The screen grabber of the X display named by DISPLAY. Its display list is the monitor
// list's (read_monitors), in the same order.
std::shared_ptr<capture::Grabber> make_grabber();

}  // namespace murvex::platform::x11
