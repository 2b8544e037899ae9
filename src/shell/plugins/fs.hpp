#pragma once
// The fs plug-in's file reading and writing, for its tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace murvex::shell {

class Plugin;

// What `plugin:fs|read` reads and `plugin:fs|write` writes at most: a call holds the whole file.
inline constexpr size_t kMaxFsBytes = size_t{64} << 20;

// The whole of a regular file of at most `limit` bytes. Never opens a pipe or a device.
Result<std::vector<uint8_t>> read_regular_file(const std::string& path, size_t limit);

// Replaces the content of the regular file at `path` with `data`, creating it when it does not
// exist. Never opens a pipe or a device.
Result<void> write_regular_file(const std::string& path, std::span<const uint8_t> data);

// The fs plug-in with another bound than kMaxFsBytes.
std::shared_ptr<Plugin> fs_plugin(size_t limit);

}  // namespace murvex::shell
