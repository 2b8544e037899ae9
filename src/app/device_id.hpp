#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace murvex {

// Six decimal digits from the host name: SipHash-1-3 with a zero key over the name's
// 8-byte little-endian length and its UTF-8 bytes, modulo 1,000,000. No name hashes nothing.
std::string device_id_for(std::optional<std::string_view> host_name);

// The device ID of this machine.
std::string compute_device_id();

}  // namespace murvex
