// The dialog plug-in: message, question and file dialogs; the page's alert and confirm open them.

#include "shell/plugins/dialog.hpp"

#include <functional>
#include <vector>

#include "json/args.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {

// Walks the top-level windows and stops at the first active one. The result is null when none is
// active, and the dialog then opens with no parent.
GtkWindow* dialog_parent() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* l = toplevels; l && !active; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = GTK_WINDOW(l->data);
  }
  // The list is ours; the windows in it are not.
  g_list_free(toplevels);
  return active;
}

namespace {

// Answers once the dialog closes; the response decides the value.
void run_dialog(GtkWidget* dialog, std::function<json::Value(int response)> answer, Reply reply) {
  // Bundles the response mapping with the Reply, so a single heap object travels as the signal's
  // user data.
  struct Pending {
    std::function<json::Value(int)> answer;
    Reply reply;
  };
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The destroy notifier frees Pending when the handler's closure is released. That happens once
  // the dialog is destroyed in the handler itself, so nothing leaks after the one response.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // The mapped value is serialised with dump() and answered before the dialog is torn down.
        p->reply(json_answer(p->answer(response).dump()));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Pending{std::move(answer), std::move(reply)},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
  // Showing the dialog returns at once. run_dialog never blocks, and the page gets its answer
  // later from the main loop.
  gtk_widget_show(dialog);
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  // Replaces window.alert with a fire-and-forget 'plugin:dialog|message' call that only logs
  // failures. window.confirm returns the invoke's promise as it comes.
  std::string page_script() const override {
    return R"JS((function () {
  var R = window.__MURVEX_INTERNALS__;
  if (!R) return;
  window.alert = function (message) {
    R.invoke('plugin:dialog|message', { message: String(message) }).catch(function (e) {
      console.error(e);
    });
  };
  window.confirm = function (message) {
    return R.invoke('plugin:dialog|confirm', { message: String(message) });
  };
})();
)JS";
  }

  // Two helpers serve four commands: the boolean picks the save variant of the file chooser or the
  // yes/no variant of the message box.
  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    if (command == "open") return open(args, std::move(reply), false);
    if (command == "save") return open(args, std::move(reply), true);
    if (command == "message") return message(args, std::move(reply), false);
    if (command == "ask") return message(args, std::move(reply), true);
    return false;
  }

 private:
  static bool open(const json::Value& args, Reply reply, bool save) {
    const std::string cmd = save ? "plugin:dialog|save" : "plugin:dialog|open";
    // A missing "options", or args that are not an object, yields an empty object, so every option
    // takes its default. An "options" value that is present but not an object is refused.
    const json::Value& options =
        args.is_object() && args.contains("options") ? args["options"] : json::Value::object();
    if (!options.is_object()) {
      reply(failure("invalid args `options` for command `" + cmd +
                    "`: " + json::invalid_type(options, "an options object").text));
      return true;
    }
    auto multiple = json::read_optional_arg(cmd, options, "multiple", json::read_bool, false);
    auto directory = json::read_optional_arg(cmd, options, "directory", json::read_bool, false);
    auto title = json::read_optional_arg(cmd, options, "title", json::read_string, std::string());
    auto default_path =
        json::read_optional_arg(cmd, options, "defaultPath", json::read_string, std::string());
    // There are two loops because the results have different types (bool and string). The first
    // bad field is reported in the order multiple, directory, title, defaultPath.
    for (const auto* r : {&multiple, &directory}) {
      if (!*r) return reply(failure(r->error())), true;
    }
    for (const auto* r : {&title, &default_path}) {
      if (!*r) return reply(failure(r->error())), true;
    }
    // Save wins over directory: {directory: true} on "save" still opens a save chooser.
    const auto action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                        : directory.value() ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Each filter here holds one reference, taken by g_object_ref_sink. It is dropped either on
    // the error path or after the chooser has added the filter.
    std::vector<GtkFileFilter*> filters;
    if (options.contains("filters") && !options["filters"].is_null()) {
      const auto& list = options["filters"];
      bool good = list.is_array();
      // A non-array "filters" iterates an empty array and leaves `good` false. One malformed entry
      // rejects the whole list.
      for (const auto& f : good ? list : json::Value::array()) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
          good = false;
          break;
        }
        GtkFileFilter* filter = gtk_file_filter_new();
        g_object_ref_sink(filter);
        // A missing or non-string name gives the filter an empty name.
        gtk_file_filter_set_name(filter, f.contains("name") && f["name"].is_string()
                                             ? f["name"].get_ref<const std::string&>().c_str()
                                             : "");
        for (const auto& ext : f["extensions"]) {
          // Non-string extensions are skipped without an error.
          if (!ext.is_string()) continue;
          const std::string pattern = "*." + ext.get<std::string>();
          // "png" becomes the pattern "*.png", while "*" stays "*" and matches every file.
          gtk_file_filter_add_pattern(filter,
                                      ext.get<std::string>() == "*" ? "*" : pattern.c_str());
        }
        filters.push_back(filter);
      }
      if (!good) {
        for (auto* f : filters) g_object_unref(f);
        reply(failure("invalid args `filters` for command `" + cmd +
                      "`: expected a list of {name, extensions}"));
        return true;
      }
    }

    // An empty title passes null. The parent may be null when no window is active.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.value().empty() ? nullptr : title.value().c_str(), dialog_parent(), action, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Multiple selection applies only to opening. Saving instead asks before overwriting an
    // existing file.
    if (!save) gtk_file_chooser_set_select_multiple(chooser, multiple.value());
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (auto* f : filters) {
      gtk_file_chooser_add_filter(chooser, f);
      // The chooser has taken its own reference, so this releases the one from g_object_ref_sink.
      g_object_unref(f);
    }
    // An existing directory becomes the current folder. When saving, "/tmp/a.txt" opens in "/tmp"
    // with "a.txt" filled in. When opening, the path is preselected.
    if (const std::string& p = default_path.value(); !p.empty()) {
      if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else if (save) {
        gchar* dir = g_path_get_dirname(p.c_str());
        gchar* base = g_path_get_basename(p.c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
      } else {
        gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    // Computed once and captured, so a save dialog always answers a single name, never a list.
    const bool many = !save && multiple.value();
    run_dialog(
        dialog,
        [chooser, many](int response) -> json::Value {
          // Cancel, closing the window or any other response answers null.
          if (response != GTK_RESPONSE_ACCEPT) return nullptr;
          if (!many) {
            gchar* name = gtk_file_chooser_get_filename(chooser);
            // A null filename also answers null.
            json::Value v = name ? json::Value(name) : json::Value(nullptr);
            g_free(name);
            return v;
          }
          json::Value list = json::Value::array();
          GSList* names = gtk_file_chooser_get_filenames(chooser);
          for (GSList* l = names; l; l = l->next) list.push_back(static_cast<char*>(l->data));
          // Each name was copied into the JSON list, so the list and its strings are freed
          // together.
          g_slist_free_full(names, g_free);
          return list;
        },
        std::move(reply));
    return true;
  }

  static bool message(const json::Value& args, Reply reply, bool ask) {
    const std::string cmd = ask ? "plugin:dialog|ask" : "plugin:dialog|message";
    auto text = json::read_arg(cmd, args, "message", json::read_string);
    if (!text) return reply(failure(text.error())), true;
    auto title = json::read_optional_arg(cmd, args, "title", json::read_string, std::string());
    if (!title) return reply(failure(title.error())), true;
    auto kind = json::read_optional_arg(cmd, args, "kind", json::read_string, std::string("info"));
    if (!kind) return reply(failure(kind.error())), true;
    // "warning" and "error" set the icon for both commands. Any other kind, including unknown
    // ones, falls back to a question for "ask" and info for "message".
    const GtkMessageType type = kind.value() == "warning" ? GTK_MESSAGE_WARNING
                                : kind.value() == "error" ? GTK_MESSAGE_ERROR
                                : ask                     ? GTK_MESSAGE_QUESTION
                                                          : GTK_MESSAGE_INFO;
    // The "%s" format keeps a '%' in the page's text from being read as a printf directive.
    GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               type, ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                               "%s", text.value().c_str());
    if (!title.value().empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.value().c_str());
    run_dialog(
        dialog,
        [ask](int response) -> json::Value {
          // "ask" answers true only for Yes, so closing the box answers false. "message" always
          // answers null.
          if (ask) return response == GTK_RESPONSE_YES;
          return nullptr;
        },
        std::move(reply));
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> dialog_plugin() { return std::make_shared<DialogPlugin>(); }

}  // namespace murvex::shell
