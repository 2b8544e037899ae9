/*
 * Declares the GTK shell that owns the main window, its web view, a tray object and the router
 * that page calls go through. Plug-ins are registered in order with both the router and a list
 * kept for their page scripts. Events come in through the AppHandle interface and are delivered to
 * page listeners on the main thread. run takes the app context and never returns; the window, view
 * and tray pointers stay null until the private creation steps set them.
 */
#pragma once
// Inside of the shell: the window "main" and its wiring. GTK and WebKit types stay in src/shell.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "config/context.hpp"
#include "shell/event_delivery.hpp"
#include "shell/events.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_calls.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/router.hpp"

namespace murvex::shell {

// Dropped files go to the window (the shell's drag-and-drop events), not to the page.
void take_file_drops(GtkWidget* window, GtkWidget* view);

// Must be held by a shared_ptr: enable_shared_from_this needs that, and the event and app plug-ins
// keep a shared_ptr to the shell.
class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell();

  Router& router() { return router_; }
  // Plug-ins keep their registration order for their page scripts.
  void add_plugin(std::shared_ptr<Plugin> plugin) {
    // The ordered list is filled first because the router then takes the pointer by move.
    plugin_order_.push_back(plugin);
    router_.add_plugin(std::move(plugin));
  }
  void emit(std::string_view event, std::string payload_json) override;
  void emit_with_array(std::string_view event, std::string payload_json,
                       const ByteArrayText& array) override;
  std::shared_ptr<Window> main_window() override;
  [[noreturn]] void run(config::AppContext context, std::function<void()> display_open);

  // Main thread only.
  void deliver(std::string_view event, std::string_view payload_json);
  void deliver(const EventQueue::Event& event, std::function<void()> done);
  EventListeners& listeners() { return listeners_; }
  // nullptr while window_ is still unset.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  const config::AppContext& context() const { return context_; }
  Result<bool> query_fullscreen();
  Result<void> change_fullscreen(bool fullscreen);

 private:
  void create_window();
  void create_tray();
  void remove_tray();
  WebKitWebView* create_web_view(WebKitWebContext* web_context);

  // Static so they can serve as GLib callbacks; the shell arrives through the user-data pointer.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

  Router router_;
  std::vector<std::shared_ptr<Plugin>> plugin_order_;
  EventListeners listeners_;
  MainThreadEvents events_;
  config::AppContext context_;
  bool automation_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObject* tray_ = nullptr;
  std::shared_ptr<Window> window_handle_;
};

}  // namespace murvex::shell
