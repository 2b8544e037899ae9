#pragma once
// The page's event listeners and the scripts that reach them. Main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "json/args.hpp"

namespace murvex::shell {

// The byte array under `key` of a flat object of whole numbers, plain words and that one
// array, as the back end writes its frames ({"width":1920,"height":1080,"data":[255,216],
// "format":"jpeg"}); nothing for any other text, which then goes to the page as it is.
std::optional<ByteArrayText> find_byte_array(std::string_view payload_json, std::string_view key);

class EventListeners {
 public:
  // "plugin:event|listen" arguments {event, target, handler}: the new listener's id.
  Result<uint64_t> listen(const json::Value& args);
  // "plugin:event|unlisten" arguments {event, eventId}.
  Result<void> unlisten(const json::Value& args);
  // A new page forgets the old page's listeners.
  void clear() { by_event_.clear(); }

  // The script that runs every listener of `event` with `payload_json`, written once and
  // inlined once; nothing when nobody listens. With `array` (found by find_byte_array) it is
  // the body of a function whose argument `t` is the array's text, which the page parses only
  // when the array is read: handed over as an argument, the text never meets the page's script
  // parser, which would spend far longer on it, as a string or array literal, than on the rest.
  std::optional<std::string> delivery_script(std::string_view event, std::string_view payload_json,
                                             const ByteArrayText* array = nullptr) const;

 private:
  struct Listener {
    uint64_t id;
    uint64_t handler;
  };
  std::map<std::string, std::vector<Listener>, std::less<>> by_event_;
  uint64_t next_id_ = 1;
};

// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace murvex::shell
