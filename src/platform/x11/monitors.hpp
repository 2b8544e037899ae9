#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "app/monitors.hpp"

namespace murvex::platform::x11 {

// The XRandR monitors of the display named by DISPLAY, on a connection of its own per call.
// `id` is the monitor's name atom, stable for the server's lifetime.
std::shared_ptr<MonitorLister> make_monitor_lister();

// Xft.dpi / 96 from a resource database text (the root window's RESOURCE_MANAGER); 1.0 when
// the resource is absent or not a positive number.
float scale_from_resources(std::string_view resources);

}  // namespace murvex::platform::x11
