#pragma once
// The program's shell over GTK 3 and WebKitGTK: the window "main" with its web view, the page
// bridge, asset serving, plug-ins, the tray icon and automation.

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>

#include "base/app_handle.hpp"
#include "config/context.hpp"
#include "shell/router.hpp"

namespace murvex::shell {

class GtkShell;

class Builder {
 public:
  Builder();

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  // The state manager: one value per type, kept for the whole run.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  Builder& invoke_handler(Router::AppHandler handler);
  // The handle the application's commands receive.
  std::shared_ptr<AppHandle> handle() const;

  // Opens the window and the tray icon and runs the event loop; the process exits when it ends.
  // `display_open` runs on the main thread once the toolkit has opened its display, before the
  // window is created.
  [[noreturn]] void run(config::AppContext context, std::function<void()> display_open = {});

 private:
  std::shared_ptr<GtkShell> shell_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

// The four plug-ins start-up registers.
std::shared_ptr<Plugin> clipboard_manager_plugin();
std::shared_ptr<Plugin> dialog_plugin();
std::shared_ptr<Plugin> fs_plugin();
std::shared_ptr<Plugin> notification_plugin();

}  // namespace murvex::shell
