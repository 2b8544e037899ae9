#pragma once
// The messages the server writes, compact, keys in the order clients read them.

#include <string>
#include <string_view>

namespace murvex::signal::messages {

std::string registered(std::string_view peer_id);
std::string lookup_result(std::string_view peer_id, bool found, bool online);
std::string connection_request(std::string_view from, std::string_view session_id);
std::string connect_pending(std::string_view peer_id, std::string_view session_id);
std::string connect_failed(std::string_view peer_id, std::string_view reason);
// A "relay" up to its payload: the raw JSON text of the value as the sender wrote it follows
// unchanged, then kRelayTail.
std::string relay_head(std::string_view session_id, std::string_view from);
inline constexpr std::string_view kRelayTail = "}";
std::string session_ended(std::string_view session_id);
std::string error(std::string_view message);

}  // namespace murvex::signal::messages

namespace murvex::signal {

// Whether a relayed payload, as the sender wrote it (an object, or JSON text of one in a
// string), is a "video-frame": the one data message that a newer one replaces, so that a
// receiver behind may lose it. Its type must be its first key, as clients write it; anything
// else counts as another kind, which is never dropped.
bool is_video_frame(std::string_view payload);

}  // namespace murvex::signal
