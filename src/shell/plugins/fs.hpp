#pragma once
// The fs plug-in's file reading, for its tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace murvex::shell {

// What `plugin:fs|read` reads at most: the answer holds the whole file.
inline constexpr size_t kMaxFsRead = size_t{64} << 20;

// The whole of a regular file of at most `limit` bytes. Never blocks on a pipe or a device.
Result<std::vector<uint8_t>> read_regular_file(const std::string& path, size_t limit);

}  // namespace murvex::shell
