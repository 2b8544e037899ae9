#include "server/messages.hpp"

#include "json/writer.hpp"

namespace murvex::signal::messages {
namespace {

using json::append_string;

// `{"type":"<type>"` followed by each key and its string value.
template <typename... Members>
std::string object(std::string_view type, Members... members) {
  std::string out = "{\"type\":\"";
  out += type;
  out += '"';
  ((out += ",\"", out += members.first, out += "\":", append_string(out, members.second)), ...);
  out += '}';
  return out;
}

using Member = std::pair<std::string_view, std::string_view>;

}  // namespace

std::string registered(std::string_view peer_id) {
  return object("registered", Member{"peerId", peer_id});
}

std::string lookup_result(std::string_view peer_id, bool found, bool online) {
  std::string out = object("lookup-result", Member{"peerId", peer_id});
  out.pop_back();
  out += found ? ",\"found\":true" : ",\"found\":false";
  out += online ? ",\"online\":true}" : ",\"online\":false}";
  return out;
}

std::string connection_request(std::string_view from, std::string_view session_id) {
  return object("connection-request", Member{"from", from}, Member{"sessionId", session_id});
}

std::string connect_pending(std::string_view peer_id, std::string_view session_id) {
  return object("connect-pending", Member{"peerId", peer_id}, Member{"sessionId", session_id});
}

std::string connect_failed(std::string_view peer_id, std::string_view reason) {
  return object("connect-failed", Member{"peerId", peer_id}, Member{"reason", reason});
}

std::string relay_head(std::string_view session_id, std::string_view from) {
  std::string out = "{\"type\":\"relay\",\"sessionId\":";
  append_string(out, session_id);
  out += ",\"from\":";
  append_string(out, from);
  out += ",\"payload\":";
  return out;
}

std::string session_ended(std::string_view session_id) {
  return object("session-ended", Member{"sessionId", session_id});
}

std::string error(std::string_view message) { return object("error", Member{"message", message}); }

}  // namespace murvex::signal::messages
