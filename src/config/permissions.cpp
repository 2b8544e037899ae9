/*
 * Decides whether the page may call a plug-in command. A compile-time table, sorted by name, maps
 * each command to the window and origin it is granted to. allows() finds the name by binary search
 * and then checks the grant, while refusal_text gives the message for a refused call.
 * permissions() hands out one shared Permissions object that holds no state of its own.
 */
#include "config/permissions.hpp"

#include <algorithm>

namespace murvex::config {
namespace {

// The only grant in the table: the window labelled "main", and only for calls from the
// application's own origin.
constexpr Grant kMain{"main", true};

// Resolved from the plug-ins' permission sets; kept sorted for the binary search.
constexpr AllowedCommand kAllowed[] = {
    {"plugin:app|bundle_type", kMain},
    {"plugin:app|identifier", kMain},
    {"plugin:app|name", kMain},
    {"plugin:app|register_listener", kMain},
    {"plugin:app|remove_listener", kMain},
    {"plugin:app|shell_version", kMain},
    {"plugin:app|version", kMain},
    {"plugin:clipboard-manager|read_text", kMain},
    {"plugin:clipboard-manager|write_text", kMain},
    {"plugin:dialog|ask", kMain},
    {"plugin:dialog|message", kMain},
    {"plugin:dialog|open", kMain},
    {"plugin:dialog|save", kMain},
    {"plugin:event|emit", kMain},
    {"plugin:event|emit_to", kMain},
    {"plugin:event|listen", kMain},
    {"plugin:event|unlisten", kMain},
    {"plugin:fs|read", kMain},
    {"plugin:fs|write", kMain},
    {"plugin:image|from_bytes", kMain},
    {"plugin:image|from_path", kMain},
    {"plugin:image|new", kMain},
    {"plugin:image|rgba", kMain},
    {"plugin:image|size", kMain},
    {"plugin:menu|append", kMain},
    {"plugin:menu|create_default", kMain},
    {"plugin:menu|get", kMain},
    {"plugin:menu|insert", kMain},
    {"plugin:menu|is_checked", kMain},
    {"plugin:menu|is_enabled", kMain},
    {"plugin:menu|items", kMain},
    {"plugin:menu|new", kMain},
    {"plugin:menu|popup", kMain},
    {"plugin:menu|prepend", kMain},
    {"plugin:menu|remove", kMain},
    {"plugin:menu|remove_at", kMain},
    {"plugin:menu|set_accelerator", kMain},
    {"plugin:menu|set_as_app_menu", kMain},
    {"plugin:menu|set_as_help_menu_for_nsapp", kMain},
    {"plugin:menu|set_as_window_menu", kMain},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kMain},
    {"plugin:menu|set_checked", kMain},
    {"plugin:menu|set_enabled", kMain},
    {"plugin:menu|set_icon", kMain},
    {"plugin:menu|set_text", kMain},
    {"plugin:menu|text", kMain},
    {"plugin:notification|batch", kMain},
    {"plugin:notification|cancel", kMain},
    {"plugin:notification|check_permissions", kMain},
    {"plugin:notification|create_channel", kMain},
    {"plugin:notification|delete_channel", kMain},
    {"plugin:notification|get_active", kMain},
    {"plugin:notification|get_pending", kMain},
    {"plugin:notification|is_permission_granted", kMain},
    {"plugin:notification|list_channels", kMain},
    {"plugin:notification|notify", kMain},
    {"plugin:notification|permission_state", kMain},
    {"plugin:notification|register_action_types", kMain},
    {"plugin:notification|register_listener", kMain},
    {"plugin:notification|remove_active", kMain},
    {"plugin:notification|request_permission", kMain},
    {"plugin:notification|show", kMain},
    {"plugin:path|basename", kMain},
    {"plugin:path|dirname", kMain},
    {"plugin:path|extname", kMain},
    {"plugin:path|is_absolute", kMain},
    {"plugin:path|join", kMain},
    {"plugin:path|normalize", kMain},
    {"plugin:path|resolve", kMain},
    {"plugin:path|resolve_directory", kMain},
    {"plugin:resources|close", kMain},
    {"plugin:tray|get_by_id", kMain},
    {"plugin:tray|new", kMain},
    {"plugin:tray|remove_by_id", kMain},
    {"plugin:tray|set_icon", kMain},
    {"plugin:tray|set_icon_as_template", kMain},
    {"plugin:tray|set_menu", kMain},
    {"plugin:tray|set_show_menu_on_left_click", kMain},
    {"plugin:tray|set_temp_dir_path", kMain},
    {"plugin:tray|set_title", kMain},
    {"plugin:tray|set_tooltip", kMain},
    {"plugin:tray|set_visible", kMain},
    {"plugin:webview|get_all_webviews", kMain},
    {"plugin:webview|internal_toggle_devtools", kMain},
    {"plugin:webview|webview_position", kMain},
    {"plugin:webview|webview_size", kMain},
    {"plugin:window|available_monitors", kMain},
    {"plugin:window|current_monitor", kMain},
    {"plugin:window|cursor_position", kMain},
    {"plugin:window|get_all_windows", kMain},
    {"plugin:window|inner_position", kMain},
    {"plugin:window|inner_size", kMain},
    {"plugin:window|internal_toggle_maximize", kMain},
    {"plugin:window|is_always_on_top", kMain},
    {"plugin:window|is_closable", kMain},
    {"plugin:window|is_decorated", kMain},
    {"plugin:window|is_enabled", kMain},
    {"plugin:window|is_focused", kMain},
    {"plugin:window|is_fullscreen", kMain},
    {"plugin:window|is_maximizable", kMain},
    {"plugin:window|is_maximized", kMain},
    {"plugin:window|is_minimizable", kMain},
    {"plugin:window|is_minimized", kMain},
    {"plugin:window|is_resizable", kMain},
    {"plugin:window|is_visible", kMain},
    {"plugin:window|monitor_from_point", kMain},
    {"plugin:window|outer_position", kMain},
    {"plugin:window|outer_size", kMain},
    {"plugin:window|primary_monitor", kMain},
    {"plugin:window|scale_factor", kMain},
    {"plugin:window|theme", kMain},
    {"plugin:window|title", kMain},
};

}  // namespace

// Returns a view of the static table itself, so it stays valid for the whole run and keeps the
// sorted order.
std::span<const AllowedCommand> Permissions::allowed() { return kAllowed; }

// Looks up the exact name, then tests the grant. "plugin:fs|read" from window "main" with
// local_origin true is allowed, but the same call from "settings", or from "main" with
// local_origin false, is refused. An unknown name such as "plugin:fs|remove" lands on
// "plugin:fs|write", fails the equality test and is refused.
bool Permissions::allows(std::string_view command, std::string_view window_label,
                         bool local_origin) const {
  // lower_bound relies on kAllowed being ordered by plain byte-wise string_view comparison; an
  // entry placed out of order can make lookups near it miss.
  const auto it = std::lower_bound(
      std::begin(kAllowed), std::end(kAllowed), command,
      [](const AllowedCommand& a, std::string_view name) { return a.name < name; });
  if (it == std::end(kAllowed) || it->name != command) return false;
  // The label must equal the grant's window exactly, with no pattern matching; a grant without
  // local_origin would accept either origin.
  return it->grant.window == window_label && (!it->grant.local_origin || local_origin);
}

// For instance "plugin:fs|remove" gives "Command plugin:fs|remove not allowed by ACL".
std::string Permissions::refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// A function-local static: built on the first call, with initialization that is safe across
// threads, and the same object for every caller.
const Permissions& permissions() {
  static const Permissions p;
  return p;
}

}  // namespace murvex::config
