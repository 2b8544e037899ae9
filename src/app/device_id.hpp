#pragma once
#include <optional>
#include <string>

namespace murvex {

// Six decimal digits from the host name without its domain (cut at the first "."): SipHash-1-3
// with a zero key over the name's 8-byte little-endian length and its UTF-8 bytes, modulo
// 1,000,000. No name hashes nothing.
std::string device_id_for(const std::optional<std::string>& host_name);

}  // namespace murvex
