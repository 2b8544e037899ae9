#pragma once
// The page's event listeners and the scripts that reach them. Main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/args.hpp"

namespace murvex::shell {

class EventListeners {
 public:
  // "plugin:event|listen" arguments {event, target, handler}: the new listener's id.
  Result<uint64_t> listen(const json::Value& args);
  // "plugin:event|unlisten" arguments {event, eventId}.
  Result<void> unlisten(const json::Value& args);
  // A new page forgets the old page's listeners.
  void clear() { by_event_.clear(); }

  // The script that runs every listener of `event` with `payload_json`, written once and
  // inlined once; nothing when nobody listens.
  std::optional<std::string> delivery_script(std::string_view event,
                                             std::string_view payload_json) const;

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
