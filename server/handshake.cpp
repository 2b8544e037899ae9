/*
 * Checks a WebSocket key's shape, a page's origin against the allowed list, and a close code's
 * range.
 */
#include "server/handshake.hpp"

#include <algorithm>

namespace murvex::signal {

bool valid_websocket_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  const auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  // Only the first 22 characters need the alphabet check; the last two are the "==" tested above.
  return std::all_of(key.begin(), key.end() - 2, base64);
}

bool origin_allowed(std::span<const std::string> allowed, std::optional<std::string_view> origin) {
  if (!origin) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return a == "*" || a == *origin; });
}

bool valid_close_code(uint16_t code) { return code < 5000; }

}  // namespace murvex::signal
