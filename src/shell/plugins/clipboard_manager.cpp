// The clipboard-manager plug-in: the page reads and writes the clipboard's text.

#include <gtk/gtk.h>

#include <memory>

#include "json/args.hpp"
#include "json/writer.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {
namespace {

// Answers "read_text" and "write_text" on the desktop clipboard (GDK_SELECTION_CLIPBOARD). Any
// other command returns false, so the router answers it.
class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "read_text") {
      // The read is asynchronous. The Reply is moved to the heap and travels as user data until
      // GTK calls back.
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            // Taking ownership here frees the heap Reply after its single call. A null `text`
            // means no text was on the clipboard, and the call is answered with a failure.
            std::unique_ptr<Reply> r(static_cast<Reply*>(data));
            (*r)(text ? json_answer(json::quote(text)) : failure("the clipboard holds no text"));
          },
          new Reply(std::move(reply)));
      return true;
    }
    if (command == "write_text") {
      auto text =
          json::read_arg("plugin:clipboard-manager|write_text", args, "text", json::read_string);
      // The comma expression answers with the argument error and still returns true, because the
      // call has been answered.
      if (!text) return reply(failure(text.error())), true;
      gtk_clipboard_set_text(clipboard, text.value().data(),
                             static_cast<gint>(text.value().size()));
      reply(null_answer());
      return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Plugin> clipboard_manager_plugin() { return std::make_shared<ClipboardPlugin>(); }

}  // namespace murvex::shell
