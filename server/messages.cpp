/*
 * Builds the server's outgoing JSON messages by appending to one string, with string values
 * escaped by json::append_string. It also recognizes relayed video frames without parsing whole
 * payloads: Reader only moves forward, so is_video_frame checks just the leading type member of a
 * payload, written raw or inside a JSON string.
 */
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
  // Drops object()'s closing brace so that the two booleans can follow as JSON literals rather
  // than strings.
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
  // The object is left open after "payload": so that the sender's raw text, then kRelayTail,
  // completes it.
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

namespace murvex::signal {

namespace {

// Reads `text` as the start of a JSON object: raw, or inside a JSON string, where the inner
// text's quotes are written \" and its white space may be escaped.
class Reader {
 public:
  Reader(std::string_view text, bool quoted) : text_(text), quoted_(quoted) {}
  void skip_space() {
    for (;;) {
      if (at(' ') || at('\t') || at('\n') || at('\r')) {
        ++pos_;
      } else if (quoted_ && text_.substr(pos_, 2) == "\\n") {
        pos_ += 2;
      } else if (quoted_ && (text_.substr(pos_, 2) == "\\t" || text_.substr(pos_, 2) == "\\r")) {
        pos_ += 2;
      } else {
        return;
      }
    }
  }
  bool take(char c) {
    skip_space();
    if (c == '"' && quoted_) {
      // In quoted text a key's quote is the two characters \" rather than one.
      if (text_.substr(pos_, 2) != "\\\"") return false;
      pos_ += 2;
      return true;
    }
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  // The exact characters `word`, none escaped.
  bool take_word(std::string_view word) {
    // Compared byte for byte with no space skipped, so an escaped letter or a space inside the key
    // or value makes the payload count as another kind.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  std::string_view text_;
  bool quoted_;
  size_t pos_ = 0;
};

}  // namespace

bool is_video_frame(std::string_view payload) {
  // Example: "{\"type\":\"video-frame\",...}" starts with a quote, so its first character is
  // skipped and the rest is read quoted. Only the prefix is checked; the text after the type
  // value, and the closing quote, are never read.
  const bool quoted = !payload.empty() && payload.front() == '"';
  Reader r(quoted ? payload.substr(1) : payload, quoted);
  return r.take('{') && r.take('"') && r.take_word("type") && r.take('"') && r.take(':') &&
         r.take('"') && r.take_word("video-frame") && r.take('"');
}

}  // namespace murvex::signal
