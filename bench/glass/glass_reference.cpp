// The web view alone, for the glass bench's reference: one page of the program's own web-view
// set-up (window size, web context, the murvex scheme as a secure origin, and the shell's
// settings code, compositing choice included), with no capture, no bridge and no React.
//
// usage: glass_reference DIR sender|receiver SECONDS OUT SELF PEER
//   Loads murvex://localhost/glass_reference.html from DIR; SELF and PEER are the two pages'
//   peer ids at murvex-signal. The sender also serves murvex://localhost/frame/N: the byte
//   array text of real frames: the glass host screen (glass_screen.hpp's texture, the host's
//   window where it sits) with codes 0..kFrames-1, made into "screen-frame" payloads by the
//   program's own frame pipeline. The page runs for
//   SECONDS, hands its stamps back as JSON, and the program writes them to OUT and exits.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "capture/pipeline.hpp"
#include "glass_screen.hpp"
#include "shell/gl_probe.hpp"

namespace {

constexpr int kFrames = 64;
constexpr int kWidth = 1920, kHeight = 1080, kBlock = 32;
// The host's window as it sits on the bench's host screen: moved below the code, the page's
// background colour.
constexpr int kWindowY = 2 * kBlock, kWindowWidth = 1200, kWindowHeight = 800;
constexpr uint32_t kWindowColour = 0x0d1117;

struct Reference {
  std::string dir;
  std::string out;
  std::vector<std::string> frames;  // byte array texts
};

std::vector<std::string> make_frames() {
  std::vector<uint8_t> screen(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool window = x < kWindowWidth && y >= kWindowY && y < kWindowY + kWindowHeight;
      const uint32_t c = window ? kWindowColour : glass::texture(x, y);
      uint8_t* p = &screen[(static_cast<size_t>(y) * kWidth + x) * 4];
      p[0] = c & 0xff;  // B, G, R, X as a grab gives them
      p[1] = (c >> 8) & 0xff;
      p[2] = (c >> 16) & 0xff;
      p[3] = 0;
    }
  murvex::capture::FramePipeline pipeline;
  std::vector<std::string> out;
  for (int n = 0; n < kFrames; ++n) {
    const auto bits = glass::code_bits(static_cast<uint32_t>(n));
    for (int y = 0; y < kBlock; ++y)
      for (int x = 0; x < glass::kCodeBlocks * kBlock; ++x) {
        const uint8_t v = bits[static_cast<size_t>(x / kBlock)] ? 255 : 0;
        uint8_t* p = &screen[(static_cast<size_t>(y) * kWidth + x) * 4];
        p[0] = p[1] = p[2] = v;
      }
    auto payload = pipeline.process(screen.data(), screen.size(), kWidth * 4, kWidth, kHeight);
    if (!payload) {
      std::fputs("glass_reference: a frame did not encode\n", stderr);
      std::exit(1);
    }
    const auto& a = pipeline.data_array();
    out.push_back(payload->substr(a.begin, a.end - a.begin));
  }
  return out;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* ref = static_cast<Reference*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  auto* body = new std::string;
  const char* type = "text/plain";
  bool found = false;
  if (path.rfind("/frame/", 0) == 0) {
    const int n = std::atoi(path.c_str() + 7);
    if (n >= 0 && n < static_cast<int>(ref->frames.size())) {
      *body = ref->frames[static_cast<size_t>(n)];
      found = true;
    }
  } else if (path == "/glass_reference.html" || path == "/glass_probe.js") {
    found = read_file(ref->dir + path, *body);
    type = path.ends_with(".html") ? "text/html" : "text/javascript";
  }
  if (!found) {
    delete body;
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_result(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  const auto* ref = static_cast<Reference*>(data);
  gchar* text = jsc_value_to_string(value);
  std::ofstream(ref->out) << text;
  g_free(text);
  JSCValue* ok = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, ok);
  g_object_unref(ok);
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || (std::string(argv[2]) != "sender" && std::string(argv[2]) != "receiver")) {
    std::fputs("usage: glass_reference DIR sender|receiver SECONDS OUT SELF PEER\n", stderr);
    return 2;
  }
  murvex::logging::install();
  static Reference ref{argv[1], argv[4], {}};
  const std::string role = argv[2];
  if (role == "sender") ref.frames = make_frames();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("glass_reference: cannot open the display\n", stderr);
    return 1;
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "murvex", serve, &ref, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "murvex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murvex");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::glass", G_CALLBACK(on_result),
                   &ref);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "glass", nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  murvex::shell::apply_compositing(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gchar* query = g_strdup_printf("role=%s&seconds=%s&self=%s&peer=%s", role.c_str(), argv[3],
                                 argv[5], argv[6]);
  const std::string url = std::string("murvex://localhost/glass_reference.html?") + query;
  g_free(query);
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  std::fflush(stdout);
  _exit(0);
}
