#pragma once
// Reads the routing keys of one signaling message without building a document: a relayed
// frame is a large payload that the server only copies, so every value other than the keys
// below is validated and skipped, and `payload` is kept as the raw slice of the input.
// The grammar is exactly JSON's (RFC 8259); the input is taken to be UTF-8 already checked by
// the transport.

#include <optional>
#include <string>
#include <string_view>

namespace murvex::signal {

struct StringKey {
  enum class State : unsigned char { absent, string, other };
  State state = State::absent;
  std::string text;  // the decoded value when `state` is string

  bool is_string() const { return state == State::string; }
};

struct Scanned {
  StringKey type;
  StringKey peer_id;     // "peerId"
  StringKey session_id;  // "sessionId"
  StringKey from;
  StringKey to;
  std::optional<std::string_view> payload;  // raw JSON text of the value, a view into the input
};

struct ScanResult {
  bool ok = false;
  std::string error;  // why the text was refused, when !ok
};

// Scans one message. A duplicated key takes its last value, as common JSON readers do.
// `out` is reset first; its views point into `text`.
ScanResult scan_message(std::string_view text, Scanned& out);

// Whether `text` is exactly one JSON value with optional surrounding white space.
bool is_json(std::string_view text);

}  // namespace murvex::signal
