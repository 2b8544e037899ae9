// libFuzzer target: the routing scanner must never crash, and wherever a full JSON reader
// gives a verdict, the scanner's must match it, key by key.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/utf8.hpp"
#include "server/scanner.hpp"

using murvex::signal::Scanned;
using murvex::signal::StringKey;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Inputs on which the reference reader differs from JSON's grammar or the transport: invalid
// UTF-8 (the WebSocket layer refuses it first), a NUL byte (the reference takes it for the end
// of the input), a byte-order mark it skips, and surrogate escapes, which the grammar allows
// unpaired and the reference does not.
bool reference_applies(std::string_view text) {
  if (!murvex::is_valid_utf8(text)) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D'))
      return false;
  }
  return true;
}

void check_key(const nlohmann::json& doc, const char* name, const StringKey& key) {
  const auto it = doc.find(name);
  if (it == doc.end()) {
    check(key.state == StringKey::State::absent);
  } else if (it->is_string()) {
    check(key.state == StringKey::State::string && key.text == it->get<std::string>());
  } else {
    check(key.state == StringKey::State::other);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Scanned s;
  const auto result = murvex::signal::scan_message(text, s);
  const bool is_json = murvex::signal::is_json(text);
  if (result.ok) check(is_json);
  // A raw NUL is never JSON: outside a string it is no token, inside one it must be escaped.
  if (text.find('\0') != std::string_view::npos) check(!is_json);
  if (!reference_applies(text)) return 0;

  nlohmann::json doc;
  bool parsed = true;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    parsed = false;
  } catch (const nlohmann::json::out_of_range&) {
    return 0;  // a number beyond a double's range: valid JSON the reference refuses
  }
  check(is_json == parsed);
  if (!parsed || !doc.is_object()) {
    check(!result.ok);
    return 0;
  }
  check(result.ok);
  check_key(doc, "type", s.type);
  check_key(doc, "peerId", s.peer_id);
  check_key(doc, "sessionId", s.session_id);
  check_key(doc, "from", s.from);
  check_key(doc, "to", s.to);
  const auto payload = doc.find("payload");
  check(s.payload.has_value() == (payload != doc.end()));
  if (s.payload) check(nlohmann::json::parse(*s.payload) == *payload);
  return 0;
}
