#pragma once
#include <optional>
#include <string>

namespace murvex::platform {

// The machine's host name, or nullopt when it cannot be read.
std::optional<std::string> host_name();

}  // namespace murvex::platform
