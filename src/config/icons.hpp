#pragma once
// The icon images, decoded from icons/*.png at build time.

#include <cstdint>
#include <span>

namespace murvex::config {

std::span<const uint8_t> window_icon_rgba();  // 32 x 32
std::span<const uint8_t> tray_icon_rgba();    // 512 x 512

}  // namespace murvex::config
