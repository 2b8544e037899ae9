#pragma once
#include <string_view>

namespace murvex::json {

// Deepest nesting of arrays and objects a request line may have. Deeper texts are refused
// before parsing: writing such a value back out recurses once per level.
inline constexpr int kMaxDepth = 128;

// Whether `text` opens more than `limit` arrays and objects inside each other. Brackets inside
// strings do not count; text that is no JSON may be counted loosely, its parse fails anyway.
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace murvex::json
