/*
 * Routes each page call to the one place that answers it. Names without "plugin:" go to the
 * application handler, and only for pages of the local origin. "plugin:" names must pass the
 * permission check and then go to the plug-in registered under the part before '|'. Every path
 * answers exactly once, either here or in the handler or plug-in.
 */
#include "shell/router.hpp"

namespace murvex::shell {

std::string not_provided_text(std::string_view command) {
  return std::string(command) + " is not provided by this shell";
}

std::string foreign_origin_text(std::string_view command) {
  return "command " + std::string(command) +
         " refused: the page is not of the application's origin";
}

void Router::add_plugin(std::shared_ptr<Plugin> plugin) {
  const std::string name(plugin->name());
  // A second plug-in with the same name replaces the first.
  plugins_[name] = std::move(plugin);
}

void Router::dispatch(std::string command, json::Value args, const Caller& caller,
                      Reply reply) const {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) {
    // The program's commands pass no permission list, but only its own pages may send them.
    if (!caller.local_origin) {
      reply(Answer{false, foreign_origin_text(command)});
      return;
    }
    // The handler drops the call when it does not know the name; answer it here then.
    Reply keep = reply;
    const std::string name = command;
    if (!app_ || !app_(Invocation{std::move(command), std::move(args), std::move(reply)})) {
      keep(Answer{false, not_found_text(name)});
    }
    return;
  }
  if (!permissions_.allows(command, caller.window_label, caller.local_origin)) {
    reply(Answer{false, config::Permissions::refusal_text(command)});
    return;
  }
  // "plugin:fs|read" splits into plug-in "fs" and command "read". Without a '|', the command is
  // empty and the call is answered as not provided, unless the plug-in accepts an empty name.
  const std::string_view rest = std::string_view(command).substr(kPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view name = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
  const auto it = plugins_.find(plugin);
  // `reply` is moved into call() even when it returns false, so this copy answers an unknown
  // plug-in or command.
  Reply keep = reply;
  if (it == plugins_.end() || !it->second->call(name, args, std::move(reply))) {
    keep(Answer{false, not_provided_text(command)});
  }
}

}  // namespace murvex::shell
