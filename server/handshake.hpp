#pragma once
// What the server checks of a WebSocket opening handshake and closing frame beyond what the
// WebSocket library does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murvex::signal {

// A Sec-WebSocket-Key must be 16 bytes in base64: 22 characters of the alphabet and "==".
bool valid_websocket_key(std::string_view key);

// Whether a page of `origin` may connect: a client that sends no Origin is not a browser page
// and may; otherwise the origin must be one of `allowed`, or `allowed` holds "*".
bool origin_allowed(std::span<const std::string> allowed, std::optional<std::string_view> origin);

// Whether a close frame may carry `code` (0 standing for a frame without one): codes above
// 4999 are undefined, and the library already refuses the reserved ones below.
bool valid_close_code(uint16_t code);

}  // namespace murvex::signal
