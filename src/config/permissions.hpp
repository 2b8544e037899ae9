#pragma once
// The plug-in commands the page may call: each granted to the window "main" from the
// application's own origin. The program's own commands are not in here.

#include <span>
#include <string>
#include <string_view>

namespace murvex::config {

struct Grant {
  std::string_view window;  // window label pattern
  bool local_origin;        // the call must come from the application's own origin
};

struct AllowedCommand {
  std::string_view name;  // "plugin:<plugin>|<command>"
  Grant grant;
};

class Permissions {
 public:
  // Sorted by name.
  static std::span<const AllowedCommand> allowed();

  // Whether `command` (a whole "plugin:..." name) may run for this window and origin.
  bool allows(std::string_view command, std::string_view window_label, bool local_origin) const;

  // "Command {} not allowed by ACL"
  static std::string refusal_text(std::string_view command);
};

const Permissions& permissions();

}  // namespace murvex::config
