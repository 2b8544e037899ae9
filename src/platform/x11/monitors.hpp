#pragma once
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/monitors.hpp"
#include "platform/x11/connection.hpp"

namespace murvex::platform::x11 {

// The XRandR monitors of the display named by DISPLAY, on a connection of its own per call.
std::shared_ptr<MonitorLister> make_monitor_lister();

// The displays of `connection` in XRandR's order: the one list behind both get_monitors and
// the capture's display list, so an index into one is the same display in the other. `id` is
// the monitor's name atom, stable for the server's lifetime; a monitor without a size is left
// out (and logged); without XRandR monitors the whole screen is the one display. nullopt when
// the server went away.
std::optional<std::vector<MonitorInfo>> read_monitors(Connection& connection);

// Xft.dpi / 96 from a resource database text (the root window's RESOURCE_MANAGER); 1.0 when
// the resource is absent or not a positive number.
float scale_from_resources(std::string_view resources);

}  // namespace murvex::platform::x11
