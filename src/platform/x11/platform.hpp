#pragma once
#include "app/services.hpp"

namespace murvex::platform::x11 {

// Grabber, monitor lister and clipboard backend of the X display named by DISPLAY. Each
// piece opens its own connection when first used; without a display each reports its error.
Platform make_platform();

}  // namespace murvex::platform::x11
