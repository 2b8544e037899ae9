#pragma once
// The program's shell over GTK 3 and WebKitGTK: the window "main" with its web view, the page
// bridge, asset serving, plug-ins, the tray icon and automation.

#include <functional>
#include <memory>

#include "base/app_handle.hpp"
#include "config/context.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/router.hpp"

namespace murvex::shell {

class GtkShell;

class Builder {
 public:
  Builder();

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(Router::AppHandler handler);
  // The handle the application's commands receive.
  std::shared_ptr<AppHandle> handle() const;

  // Opens the window and the tray icon and runs the event loop; the process exits when it ends.
  // `display_open` runs on the main thread once the toolkit has opened its display, before the
  // window is created.
  [[noreturn]] void run(config::AppContext context, std::function<void()> display_open = {});

 private:
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace murvex::shell
