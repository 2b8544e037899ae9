/*
 * Validates event names, keeps the page's listeners per event, and writes the scripts that run
 * them. find_byte_array checks that a payload is a flat object with exactly one byte array under a
 * given key, and records where that array lies. delivery_script then takes one of two forms. With
 * that location, it writes a function body whose argument t carries the array text, with
 * R.lazyArray putting it back into the object. Without it, it writes a self-calling function with
 * the whole payload inline. Listener ids come from one counter per EventListeners.
 */
#include "shell/events.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace murvex::shell {

// Names are limited to these characters so delivery_script can place them inside double quotes
// without escaping. The cast keeps bytes above 127 from reaching isalnum as negative values.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

namespace {

// A missing or non-string "event" returns read_arg's error unchanged; "a b" fails here because of
// the space.
Result<std::string> event_arg(std::string_view command, const json::Value& args) {
  auto event = json::read_arg(command, args, "event", json::read_string);
  if (!event) return event;
  if (!valid_event_name(event.value())) {
    return error("invalid event name `" + event.value() +
                 "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
  }
  return event;
}

// Unlike event names this allows '.', and never a quote or backslash, so keys and word values
// never need escaping.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// `"name":` of plain characters at `pos`; moves past it.
bool read_key(std::string_view s, size_t& pos, std::string_view& key) {
  if (pos >= s.size() || s[pos] != '"') return false;
  const size_t start = ++pos;
  while (pos < s.size() && word_char(s[pos])) ++pos;
  if (pos == start || pos + 1 >= s.size() || s[pos] != '"' || s[pos + 1] != ':') return false;
  key = s.substr(start, pos - start);
  pos += 2;
  return true;
}

// A JSON whole number or a string of plain characters at `pos`; moves past it.
bool read_plain_value(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return false;
  if (s[pos] == '"') {
    ++pos;
    while (pos < s.size() && word_char(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    return true;
  }
  if (s[pos] == '-') ++pos;
  const size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return pos > start && !(s[start] == '0' && pos - start > 1);
}

// "[" at `begin`: the numbers 0 to 999 without leading zeros, separated by single commas,
// up to the first "]". Branch-free over the digits: this runs over every frame.
bool read_byte_array(std::string_view s, size_t begin, ByteArrayText& out) {
  // The first ']' ends the array; a nested '[' inside it counts as a bad character.
  const void* close = std::memchr(s.data() + begin, ']', s.size() - begin);
  if (!close) return false;
  const size_t end = static_cast<size_t>(static_cast<const char*>(close) - s.data());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // after_separator starts at 1, so a leading comma counts as an empty number. run counts the
  // digits of the current number and is reset to 0 by the multiply on any comma.
  unsigned bad = 0, run = 0, after_separator = 1, zero_first = 0;
  size_t commas = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    const unsigned c = p[i];
    const unsigned digit = (c - '0') < 10u;
    const unsigned comma = c == ',';
    bad |= !(digit | comma);
    bad |= comma & after_separator;  // an empty number
    // For "[01]", the '0' sets zero_first and the following '1' sets bad, while "[0,1]" passes
    // because the comma clears zero_first first.
    bad |= zero_first & digit;       // a leading zero
    run = (run + 1) * digit;
    // Only four or more digits are rejected, so 256 to 999 pass; the values are not checked
    // against the byte range.
    bad |= run > 3;
    zero_first = after_separator & (c == '0');
    after_separator = comma;
    commas += comma;
  }
  const bool empty = end == begin + 1;
  // A trailing comma leaves after_separator at 1 and rejects; "[]" is accepted with count 0.
  if (bad || (!empty && after_separator)) return false;
  out.begin = begin;
  out.end = end + 1;
  // "[255,216]" has one comma, so count is 2; begin and end span both brackets.
  out.count = empty ? 0 : commas + 1;
  return true;
}

}  // namespace

// Whitespace anywhere between tokens rejects. For {"width":1920,"data":[255,216],"format":"jpeg"}
// with key "data", the array runs from its '[' to one past its ']'.
std::optional<ByteArrayText> find_byte_array(std::string_view s, std::string_view key) {
  if (s.empty() || s[0] != '{') return std::nullopt;
  std::optional<ByteArrayText> found;
  size_t pos = 1;
  if (pos < s.size() && s[pos] == '}') return std::nullopt;
  for (;;) {
    std::string_view name;
    if (!read_key(s, pos, name)) return std::nullopt;
    if (name == key) {
      ByteArrayText array;
      // A second occurrence of the key rejects the whole payload.
      if (found || pos >= s.size() || s[pos] != '[' || !read_byte_array(s, pos, array)) {
        return std::nullopt;
      }
      array.key = std::string(key);
      found = std::move(array);
      pos = found->end;
    } else if (!read_plain_value(s, pos)) {
      return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    // Any text after the closing brace rejects.
    if (s[pos] == '}') return pos + 1 == s.size() ? found : std::nullopt;
    if (s[pos] != ',') return std::nullopt;
    ++pos;
  }
}

// The "target" argument is not read. The same handler may be added twice and then runs twice, and
// clear() does not reset the id counter, so ids are not reused.
Result<uint64_t> EventListeners::listen(const json::Value& args) {
  constexpr std::string_view kCommand = "plugin:event|listen";
  auto event = event_arg(kCommand, args);
  if (!event) return Error{event.error()};
  auto handler = json::read_arg(kCommand, args, "handler", json::read_u64);
  if (!handler) return Error{handler.error()};
  const uint64_t id = next_id_++;
  by_event_[event.value()].push_back({id, handler.value()});
  return id;
}

// An unknown event or id still succeeds. The event's entry is dropped when its last listener goes,
// so delivery_script finds nothing for it.
Result<void> EventListeners::unlisten(const json::Value& args) {
  constexpr std::string_view kCommand = "plugin:event|unlisten";
  auto event = event_arg(kCommand, args);
  if (!event) return Error{event.error()};
  auto id = json::read_arg(kCommand, args, "eventId", json::read_u64);
  if (!id) return Error{id.error()};
  const auto it = by_event_.find(event.value());
  if (it != by_event_.end()) {
    std::erase_if(it->second, [&](const Listener& l) { return l.id == id.value(); });
    if (it->second.empty()) by_event_.erase(it);
  }
  return {};
}

std::optional<std::string> EventListeners::delivery_script(std::string_view event,
                                                           std::string_view payload_json,
                                                           const ByteArrayText* array) const {
  // An invalid name yields no script, so an unescaped name never reaches the quotes below.
  if (!valid_event_name(event)) return std::nullopt;
  const auto it = by_event_.find(event);
  if (it == by_event_.end() || it->second.empty()) return std::nullopt;
  // The name passed valid_event_name, so it needs no escaping inside quotes.
  std::string script;
  // The array text is left out of the reserve because it travels as t rather than in the script.
  const size_t inlined =
      array ? payload_json.size() - (array->end - array->begin) : payload_json.size();
  script.reserve(inlined + 160 + it->second.size() * 64);
  if (array) {
    // The object with a stand-in where the array goes; the array's text is the argument `t`.
    script += "var R=window.__MURVEX_INTERNALS__;if(!R)return;var p=R.lazyArray(";
    script += payload_json.substr(0, array->begin);
    // A 0 takes the array's place in the object literal; lazyArray then redefines that
    // configurable property with its parsing getter.
    script += '0';
    script += payload_json.substr(array->end);
    script += ",\"";
    script += array->key;  // plain characters: read_key checked them
    script += "\",t,";
    script += std::to_string(array->count);
    script += ");";
  } else {
    script += "(function(p){var R=window.__MURVEX_INTERNALS__;if(!R)return;";
  }
  // Listeners run in registration order and share one payload object p, so a change one listener
  // makes is seen by the next.
  for (const auto& l : it->second) {
    script += "R.runCallback(";
    script += std::to_string(l.handler);
    script += ",{event:\"";
    script += event;
    script += "\",id:";
    script += std::to_string(l.id);
    script += ",payload:p});";
  }
  if (!array) {
    script += "})(";
    script += payload_json;
    script += ");";
  }
  return script;
}

}  // namespace murvex::shell
