#pragma once
#include <string>
#include <string_view>

namespace murvex {

bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed sequence with U+FFFD, as lossy decoders do (maximal subparts).
std::string lossy_utf8(std::string_view s);

}  // namespace murvex
