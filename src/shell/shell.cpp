#include "shell/shell.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/fatal.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gl_probe.hpp"
#include "shell/glib_log.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/log.hpp"

namespace murvex::shell {
namespace {

class MainWindow final : public Window {
 public:
  explicit MainWindow(std::weak_ptr<GtkShell> shell) : shell_(std::move(shell)) {}

  Result<bool> is_fullscreen() override {
    if (is_main_thread()) return query();
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<bool>> answer;
    on_main([&] {
      auto r = query();
      std::lock_guard lock(m);
      answer.emplace(std::move(r));
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
  }

  Result<void> set_fullscreen(bool fullscreen) override {
    on_main([shell = shell_, fullscreen] {
      if (auto s = shell.lock()) (void)s->change_fullscreen(fullscreen);
    });
    return {};
  }

 private:
  Result<bool> query() {
    auto s = shell_.lock();
    if (!s) return error("the window \"main\" is closed");
    return s->query_fullscreen();
  }
  std::weak_ptr<GtkShell> shell_;
};

GdkPixbuf* pixbuf_of(const config::Image& image) {
  // The image data is static: the pixbuf borrows it.
  return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                  static_cast<int>(image.width), static_cast<int>(image.height),
                                  static_cast<int>(image.width * 4), nullptr, nullptr);
}

}  // namespace

void take_file_drops(GtkWidget* window, GtkWidget* view) {
  gtk_drag_dest_unset(view);
  static const GtkTargetEntry kUris[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, kUris, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                  guint, guint, gpointer) {
                     gchar** uris = gtk_selection_data_get_uris(data);
                     log()->debug("{} file(s) dropped on the window",
                                  uris ? g_strv_length(uris) : 0u);
                     g_strfreev(uris);
                   }),
                   nullptr);
}

GtkShell::GtkShell()
    : router_(config::permissions()),
      events_([this](const EventQueue::Event& event, std::function<void()> done) {
        deliver(event, std::move(done));
      }) {
  (void)is_main_thread();  // the thread that makes the shell is the main thread
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  // Found here, on the emitting thread, so the main thread only copies.
  auto array = event == kFrameEvent ? find_byte_array(payload_json, "data") : std::nullopt;
  events_.post(EventQueue::Event{std::string(event), std::move(payload_json), std::move(array)});
}

void GtkShell::emit_with_array(std::string_view event, std::string payload_json,
                               const ByteArrayText& array) {
  // The emitter wrote the array; only a position that plainly does not fit is looked for anew.
  const bool fits = event == kFrameEvent && array.begin < array.end &&
                    array.end <= payload_json.size() && payload_json[array.begin] == '[' &&
                    payload_json[array.end - 1] == ']' && valid_event_name(array.key);
  if (!fits) {
    emit(event, std::move(payload_json));
    return;
  }
  events_.post(EventQueue::Event{std::string(event), std::move(payload_json), array});
}

void GtkShell::deliver(std::string_view event, std::string_view payload_json) {
  deliver_to_page(view_, listeners_,
                  EventQueue::Event{std::string(event), std::string(payload_json)}, nullptr);
}

void GtkShell::deliver(const EventQueue::Event& event, std::function<void()> done) {
  deliver_to_page(view_, listeners_, event, std::move(done));
}

std::shared_ptr<Window> GtkShell::main_window() {
  if (is_main_thread()) return window_ ? window_handle_ : nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<Window> result;
  on_main([&] {
    std::lock_guard lock(m);
    result = window_ ? window_handle_ : nullptr;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  return result;
}

Result<bool> GtkShell::query_fullscreen() {
  if (!window_) return error("the window \"main\" is closed");
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return error("the window \"main\" is not shown");
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<void> GtkShell::change_fullscreen(bool fullscreen) {
  if (!window_) return error("the window \"main\" is closed");
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  return {};
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  const auto* shell = static_cast<GtkShell*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  auto r = serve_asset(*shell->context_.assets, uri);
  log()->debug("{} {} ({}, {} bytes)", r.status, uri, r.content_type, r.body.size());
  auto* body = new std::vector<uint8_t>(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status),
                                        r.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const gchar* uri = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
  const std::string origin = std::string(kOrigin) + "/";
  const Caller caller{"main", uri != nullptr && std::string_view(uri).starts_with(origin)};
  route_page_call(shell->router_, caller, value, reply);
  return TRUE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Murvex");
  webkit_application_info_set_version(info, 0, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one view there is.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<GtkShell*>(data)->view_;
                   }),
                   self);
}

WebKitWebView* GtkShell::create_web_view(WebKitWebContext* web_context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string scripts(bridge_script());
  for (const auto& plugin : plugin_order_) scripts += plugin->page_script();
  // Only the application's own pages get the bridge.
  const std::string own_pages = std::string(kOrigin) + "/*";
  const gchar* const allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::murvex",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  webkit_settings_set_enable_javascript(settings, TRUE);
  apply_compositing(settings);

  // A new page starts with no listeners.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<GtkShell*>(self)->listeners_.clear();
                     }
                   }),
                   this);
  return view;
}

void GtkShell::create_window() {
  const config::WindowConfig& w = context_.config.windows.at(0);
  WebKitWebContext* web_context = webkit_web_context_get_default();
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  webkit_web_context_register_uri_scheme(web_context, "murvex", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "murvex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murvex");

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
  if (w.min_width || w.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(w.min_width.value_or(0));
    geometry.min_height = static_cast<int>(w.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, w.resizable);
  GdkPixbuf* icon = pixbuf_of(context_.window_icon);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  view_ = create_web_view(web_context);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  if (w.drag_drop_enabled) take_file_drops(window_, GTK_WIDGET(view_));

  const std::string url = std::string(kOrigin) + "/" + w.url;
  webkit_web_view_load_uri(view_, url.c_str());
  if (w.visible) gtk_widget_show_all(window_);
  window_handle_ = std::make_shared<MainWindow>(weak_from_this());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// GtkStatusIcon: GTK 3's notification-area icon. Without a notification area it simply stays
// unembedded.
void GtkShell::create_tray() {
  const auto& entry = context_.config.tray;
  if (!entry) return;
  GdkPixbuf* image = pixbuf_of(context_.tray_icon);
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(image);
  g_object_unref(image);
  gtk_status_icon_set_name(icon, entry->id.value_or("main").c_str());
  if (entry->title) gtk_status_icon_set_title(icon, entry->title->c_str());
  if (entry->tooltip) gtk_status_icon_set_tooltip_text(icon, entry->tooltip->c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  tray_ = G_OBJECT(icon);
}

void GtkShell::remove_tray() {
  if (!tray_) return;
  gtk_status_icon_set_visible(GTK_STATUS_ICON(tray_), FALSE);
  g_object_unref(tray_);
  tray_ = nullptr;
}
#pragma GCC diagnostic pop

void GtkShell::run(config::AppContext context, std::function<void()> display_open) {
  context_ = std::move(context);
  route_glib_logs();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal_stop(std::string("error while running the GTK shell: cannot open display ") +
               (display ? display : "(DISPLAY is not set)"));
  }
  if (display_open) display_open();
  // The name notifications are sent under.
  if (!context_.config.product_name.empty()) {
    g_set_application_name(context_.config.product_name.c_str());
  }
  automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  context_.assets->setup();
  if (context_.config.windows.empty()) fatal_stop("error while running the GTK shell: no window");
  create_window();
  create_tray();
  gtk_main();
  remove_tray();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads (commands, capture) stop with the process; nothing waits for them.
  _exit(0);
}

Builder::Builder() : shell_(std::make_shared<GtkShell>()) {}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  shell_->add_plugin(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(Router::AppHandler handler) {
  shell_->router().set_app_handler(std::move(handler));
  return *this;
}

std::shared_ptr<AppHandle> Builder::handle() const { return shell_; }

void Builder::run(config::AppContext context, std::function<void()> display_open) {
  // The shell owns these two; they hold only parts of it.
  GtkShell* shell = shell_.get();
  shell_->add_plugin(event_plugin(shell->listeners(),
                                  [shell](std::string_view event, std::string_view payload_json) {
                                    shell->deliver(event, payload_json);
                                  }));
  shell_->add_plugin(app_plugin(shell->context()));
  shell_->run(std::move(context), std::move(display_open));
}

}  // namespace murvex::shell
