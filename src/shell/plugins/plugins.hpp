#pragma once
// The shell's plug-ins, one file each. Every call arrives on the main thread.

#include <functional>
#include <memory>
#include <string_view>

#include "config/context.hpp"
#include "shell/events.hpp"
#include "shell/router.hpp"

namespace murvex::shell {

// The four plug-ins start-up registers.
std::shared_ptr<Plugin> clipboard_manager_plugin();
std::shared_ptr<Plugin> dialog_plugin();
std::shared_ptr<Plugin> fs_plugin();
std::shared_ptr<Plugin> notification_plugin();

// Hands an event with its payload's JSON text to the page's listeners (main thread).
using Deliver = std::function<void(std::string_view event, std::string_view payload_json)>;

// The built-in modules. Both are owned by the shell that owns what they are given.
std::shared_ptr<Plugin> event_plugin(EventListeners& listeners, Deliver deliver);
std::shared_ptr<Plugin> app_plugin(const config::AppContext& context);

}  // namespace murvex::shell
