#include "shell/events.hpp"

#include <algorithm>
#include <cctype>

namespace murvex::shell {

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

namespace {

Result<std::string> event_arg(std::string_view command, const json::Value& args) {
  auto event = json::read_arg(command, args, "event", json::read_string);
  if (!event) return event;
  if (!valid_event_name(event.value())) {
    return error("invalid event name `" + event.value() +
                 "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
  }
  return event;
}

}  // namespace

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
                                                           std::string_view payload_json) const {
  if (!valid_event_name(event)) return std::nullopt;
  const auto it = by_event_.find(event);
  if (it == by_event_.end() || it->second.empty()) return std::nullopt;
  // The name passed valid_event_name, so it needs no escaping inside quotes.
  std::string script;
  script.reserve(payload_json.size() + 160 + it->second.size() * 64);
  script += "(function(p){var R=window.__MURVEX_INTERNALS__;if(!R)return;";
  for (const auto& l : it->second) {
    script += "R.runCallback(";
    script += std::to_string(l.handler);
    script += ",{event:\"";
    script += event;
    script += "\",id:";
    script += std::to_string(l.id);
    script += ",payload:p});";
  }
  script += "})(";
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace murvex::shell
