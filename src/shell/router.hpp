#pragma once
// Where a page call goes: "plugin:" names pass the permission check and go to their plug-in,
// every other name goes to the application's command handler unchecked.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/invoke_handler.hpp"
#include "config/permissions.hpp"

namespace murvex::shell {

// Who made the call.
struct Caller {
  std::string_view window_label;
  bool local_origin = false;  // the page is of the application's own origin
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Script added to the page at document start, or empty.
  virtual std::string page_script() const { return {}; }
  // Runs on the main thread. False: the plug-in has no such command (the call is answered by
  // the router). True: `reply` is called exactly once, now or later, from any thread.
  virtual bool call(std::string_view command, const json::Value& args, Reply reply) = 0;
};

// "{command} is not provided by this shell"
std::string not_provided_text(std::string_view command);
// The answer to a program command from a page of another origin.
std::string foreign_origin_text(std::string_view command);

class Router {
 public:
  using AppHandler = std::function<bool(Invocation)>;

  explicit Router(const config::Permissions& permissions) : permissions_(permissions) {}

  void set_app_handler(AppHandler handler) { app_ = std::move(handler); }
  void add_plugin(std::shared_ptr<Plugin> plugin);
  const std::map<std::string, std::shared_ptr<Plugin>, std::less<>>& plugins() const {
    return plugins_;
  }

  // On the main thread, once per page call.
  void dispatch(std::string command, json::Value args, const Caller& caller, Reply reply) const;

 private:
  const config::Permissions& permissions_;
  AppHandler app_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
};

}  // namespace murvex::shell
