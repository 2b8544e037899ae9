#pragma once
// Inside of the shell; GTK and WebKit types stay in src/shell.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/app_handle.hpp"
#include "config/context.hpp"
#include "shell/event_queue.hpp"
#include "shell/events.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/router.hpp"

namespace murvex::shell {

// Dropped files go to the window (the shell's drag-and-drop events), not to the page.
void take_file_drops(GtkWidget* window, GtkWidget* view);

// Runs `f` on the main thread: now when already there, else from the event loop.
void on_main(std::function<void()> f);
bool is_main_thread();

// Answers through a WebKit script-message reply from any thread, exactly once.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context);
// The value a reply carries to the page: the answer's mark, then its body, as one string.
JSCValue* answer_value(JSCContext* context, const Answer& answer);

// Hands one event to the page on the main thread. For a frame, `done` runs on the main thread
// once the page has finished running it, or at once when nothing was handed over; other events
// come with no `done`.
using Handover = std::function<void(const EventQueue::Event& event, std::function<void()> done)>;

// Hands events from any thread to `handover` on the main thread through an EventQueue: a frame
// the page had no time for is replaced by the newer one, and at most `frames_in_flight` frames
// are in the page at once.
class MainThreadEvents {
 public:
  explicit MainThreadEvents(Handover handover, size_t frames_in_flight = kFramesInFlight);
  // Nothing is delivered once this is gone, even what was already posted.
  ~MainThreadEvents();
  MainThreadEvents(const MainThreadEvents&) = delete;
  MainThreadEvents& operator=(const MainThreadEvents&) = delete;

  void post(EventQueue::Event event);
  void post(std::string_view event, std::string payload_json) {
    post(EventQueue::Event{std::string(event), std::move(payload_json)});
  }
  // Posted and not yet delivered.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell();

  Router& router() { return router_; }
  // Plug-ins keep their registration order for their page scripts.
  void add_plugin(std::shared_ptr<Plugin> plugin) {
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
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  const config::AppContext& context() const { return context_; }
  Result<bool> query_fullscreen();
  Result<void> change_fullscreen(bool fullscreen);

 private:
  void create_window();
  void create_tray();
  void remove_tray();
  WebKitWebView* create_web_view(WebKitWebContext* web_context);
  void on_page_call(JSCValue* value, WebKitScriptMessageReply* reply);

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
