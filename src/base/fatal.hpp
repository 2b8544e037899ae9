#pragma once
#include <string_view>

namespace murvex {

// Writes `message` to standard error and ends the process at once: no unwinding, no clean-up.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace murvex
