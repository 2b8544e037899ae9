// The plug-ins: dialog, clipboard-manager, fs, notification, and the built-in event and app
// modules. Every call arrives on the main thread.

#include <fstream>
#include <iterator>

#include "base/logging.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell.hpp"

namespace murvex::shell {
namespace {

// Made once and returned as a copy, under the same "murvex::shell" target that the shell's own
// logger uses.
std::shared_ptr<spdlog::logger> log() {
  static const auto l = logging::get("murvex::shell");
  return l;
}

// The value is serialized with dump into the answer's body; failed keeps its text as the body.
Answer ok(const json::Value& v) { return Answer{true, v.dump()}; }
Answer failed(std::string text) { return Answer{false, std::move(text)}; }

// An optional argument of one type: absent or null gives `fallback`.
template <class T>
Result<T> optional_arg(std::string_view command, const json::Value& args, std::string_view key,
                       T fallback) {
  // Args that are not an object count as lacking the key, so the fallback comes back rather than
  // an error.
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  // T is bool or std::string; the non-bool branch reads a string.
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else {
    if (it->is_string()) return it->get<std::string>();
  }
  // A present value of the wrong type, such as "multiple": "yes" where a boolean is expected,
  // yields an error naming the key and the command.
  return error(
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
      "`: " + json::invalid_type(*it, std::is_same_v<T, bool> ? "a boolean" : "a string").text);
}

GtkWindow* parent_window() {
  // The first active toplevel becomes the dialog's parent; with none active, the dialog opens
  // without one.
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) return GTK_WINDOW(l->data);
  }
  return nullptr;
}

// Answers once the dialog closes; the response decides the value.
void run_dialog(GtkWidget* dialog, std::function<json::Value(int response)> answer, Reply reply) {
  // Owned by the signal connection: the destroy notifier deletes it when the handler is
  // disconnected, which happens as the dialog is destroyed.
  struct Pending {
    std::function<json::Value(int)> answer;
    Reply reply;
  };
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // The reply goes out before the dialog is destroyed, because destroying it frees this
        // Pending and the chooser that the answer function reads. Closing the window also ends
        // here, with a response that is neither accept nor yes.
        p->reply(ok(p->answer(response)));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Pending{std::move(answer), std::move(reply)},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  // Replaces window.alert with a message call whose failure is only logged, and window.confirm
  // with one that returns the call's promise rather than a boolean.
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

  // open and save share one path, as do message and ask; any other command returns false without
  // taking the reply.
  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    if (command == "open") return open(args, std::move(reply), false);
    if (command == "save") return open(args, std::move(reply), true);
    if (command == "message") return message(args, std::move(reply), false);
    if (command == "ask") return message(args, std::move(reply), true);
    return false;
  }

 private:
  static bool open(const json::Value& args, Reply reply, bool save) {
    // The full command name is used only in error texts.
    const std::string cmd = save ? "plugin:dialog|save" : "plugin:dialog|open";
    // Absent options behave as an empty object; present ones must be an object.
    const json::Value& options =
        args.is_object() && args.contains("options") ? args["options"] : json::Value::object();
    if (!options.is_object()) {
      reply(failed("invalid args `options` for command `" + cmd +
                   "`: " + json::invalid_type(options, "an options object").text));
      return true;
    }
    auto multiple = optional_arg(cmd, options, "multiple", false);
    auto directory = optional_arg(cmd, options, "directory", false);
    auto title = optional_arg(cmd, options, "title", std::string());
    auto default_path = optional_arg(cmd, options, "defaultPath", std::string());
    // There are two loops because each braced list needs one element type: the flags are
    // Result<bool> and the texts are Result<std::string>. The first failing result is answered and
    // ends the call.
    for (const auto* r : {&multiple, &directory}) {
      if (!*r) return reply(failed(r->error())), true;
    }
    for (const auto* r : {&title, &default_path}) {
      if (!*r) return reply(failed(r->error())), true;
    }
    // save wins over directory, so a save dialog with directory true still saves a file.
    const auto action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                        : directory.value() ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::vector<GtkFileFilter*> filters;
    if (options.contains("filters") && !options["filters"].is_null()) {
      const auto& list = options["filters"];
      // A filters value that is not a list marks the call bad and iterates an empty list, so it
      // reaches the same error as a bad entry.
      bool good = list.is_array();
      for (const auto& f : good ? list : json::Value::array()) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
          good = false;
          break;
        }
        GtkFileFilter* filter = gtk_file_filter_new();
        // Sinking the floating reference makes this code the owner, so each filter can be unreffed
        // whether the chooser gets it or the call fails.
        g_object_ref_sink(filter);
        gtk_file_filter_set_name(filter, f.contains("name") && f["name"].is_string()
                                             ? f["name"].get_ref<const std::string&>().c_str()
                                             : "");
        for (const auto& ext : f["extensions"]) {
          if (!ext.is_string()) continue;
          // Each extension becomes a glob: "png" gives "*.png", while "*" stays "*" and matches
          // every file; non-string extensions are skipped.
          const std::string pattern = "*." + ext.get<std::string>();
          gtk_file_filter_add_pattern(filter,
                                      ext.get<std::string>() == "*" ? "*" : pattern.c_str());
        }
        filters.push_back(filter);
      }
      if (!good) {
        // Filters built before the bad entry are released; no dialog has been made yet.
        for (auto* f : filters) g_object_unref(f);
        reply(failed("invalid args `filters` for command `" + cmd +
                     "`: expected a list of {name, extensions}"));
        return true;
      }
    }

    // An empty title passes nullptr, which gives the dialog no title.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.value().empty() ? nullptr : title.value().c_str(), parent_window(), action, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, multiple.value());
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (auto* f : filters) {
      gtk_file_chooser_add_filter(chooser, f);
      // The chooser took its own reference in add_filter, so the one from ref_sink is dropped.
      g_object_unref(f);
    }
    if (const std::string& p = default_path.value(); !p.empty()) {
      // An existing directory only sets the folder. Otherwise a save splits the path, so
      // "/tmp/out.txt" gives folder "/tmp" and name "out.txt", while an open selects the file
      // itself.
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
    // multiple applies to open only; save always answers one name.
    const bool many = !save && multiple.value();
    run_dialog(
        dialog,
        [chooser, many](int response) -> json::Value {
          if (response != GTK_RESPONSE_ACCEPT) return nullptr;
          if (!many) {
            gchar* name = gtk_file_chooser_get_filename(chooser);
            // A null filename answers null rather than a string.
            json::Value v = name ? json::Value(name) : json::Value(nullptr);
            g_free(name);
            return v;
          }
          json::Value list = json::Value::array();
          GSList* names = gtk_file_chooser_get_filenames(chooser);
          for (GSList* l = names; l; l = l->next) list.push_back(static_cast<char*>(l->data));
          g_slist_free_full(names, g_free);
          return list;
        },
        std::move(reply));
    return true;
  }

  static bool message(const json::Value& args, Reply reply, bool ask) {
    const std::string cmd = ask ? "plugin:dialog|ask" : "plugin:dialog|message";
    // message is required; title defaults to empty and kind defaults to "info".
    auto text = json::read_arg(cmd, args, "message", json::read_string);
    if (!text) return reply(failed(text.error())), true;
    auto title = optional_arg(cmd, args, "title", std::string());
    if (!title) return reply(failed(title.error())), true;
    auto kind = optional_arg(cmd, args, "kind", std::string("info"));
    if (!kind) return reply(failed(kind.error())), true;
    // Only "warning" and "error" pick their own types; any other kind, such as "foo", gives a
    // question for ask and info for message.
    const GtkMessageType type = kind.value() == "warning" ? GTK_MESSAGE_WARNING
                                : kind.value() == "error" ? GTK_MESSAGE_ERROR
                                : ask                     ? GTK_MESSAGE_QUESTION
                                                          : GTK_MESSAGE_INFO;
    // The text goes through "%s", so a percent sign in it is shown rather than read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               type, ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                               "%s", text.value().c_str());
    if (!title.value().empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.value().c_str());
    run_dialog(
        dialog,
        [ask](int response) -> json::Value {
          // ask answers true only for Yes; No or closing the window answers false. message always
          // answers null.
          if (ask) return response == GTK_RESPONSE_YES;
          return nullptr;
        },
        std::move(reply));
    return true;
  }
};

class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    // Both commands work on the CLIPBOARD selection, not the primary one.
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "read_text") {
      // The text arrives later in a callback, so the Reply is moved to the heap for it; the
      // unique_ptr there frees it once it has answered.
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<Reply> r(static_cast<Reply*>(data));
            // A null text means the clipboard had no text to give, and it is answered as a
            // failure.
            if (!text) {
              (*r)(failed("the clipboard holds no text"));
            } else {
              (*r)(ok(json::Value(std::string(text))));
            }
          },
          new Reply(std::move(reply)));
      return true;
    }
    if (command == "write_text") {
      auto text =
          json::read_arg("plugin:clipboard-manager|write_text", args, "text", json::read_string);
      if (!text) return reply(failed(text.error())), true;
      // The length is passed, so the text is not cut at an embedded NUL.
      gtk_clipboard_set_text(clipboard, text.value().data(),
                             static_cast<gint>(text.value().size()));
      reply(ok(nullptr));
      return true;
    }
    return false;
  }
};

// read {path} answers the file's bytes; write {path, data} replaces it with `data` (bytes).
class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    // Built before the command check, for error texts only.
    const std::string cmd = "plugin:fs|" + std::string(command);
    if (command != "read" && command != "write") return false;
    auto path = json::read_arg(cmd, args, "path", json::read_string);
    if (!path) return reply(failed(path.error())), true;
    if (command == "read") {
      // The whole file is read in binary mode and answered as a JSON value built from its bytes.
      std::ifstream in(path.value(), std::ios::binary);
      if (!in) return reply(failed("failed to open " + path.value())), true;
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
      reply(ok(json::Value(bytes)));
      return true;
    }
    // Every element is checked before the file is opened, so a bad byte leaves the file untouched.
    const auto it = args.find("data");
    if (it == args.end() || !it->is_array()) {
      reply(failed("invalid args `data` for command `" + cmd + "`: expected a list of bytes"));
      return true;
    }
    std::string data;
    for (const auto& b : *it) {
      // The first element that read_u8 rejects ends the call with its error.
      auto v = json::read_u8(b);
      if (!v)
        return reply(failed("invalid args `data` for command `" + cmd + "`: " + v.error())), true;
      data += static_cast<char>(v.value());
    }
    // trunc empties the file first, so an empty data list leaves an empty file.
    std::ofstream out(path.value(), std::ios::binary | std::ios::trunc);
    // A failed open and a failed write both give the same failure answer.
    if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size()))) {
      reply(failed("failed to write " + path.value()));
      return true;
    }
    reply(ok(nullptr));
    return true;
  }
};

// Notifications are written to the log: this shell has no notification daemon connection.
class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  std::string page_script() const override {
    // Replaces window.Notification: constructing one sends notify, and requestPermission stores
    // whatever state the shell answers. permission starts as 'default' and changes once
    // is_permission_granted answers; a failure of that call is ignored.
    return R"JS((function () {
  var R = window.__MURVEX_INTERNALS__;
  if (!R) return;
  function Notification(title, options) {
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? '' : String(options.body);
    R.invoke('plugin:notification|notify', { options: { title: this.title, body: this.body } })
      .catch(function (e) { console.error(e); });
  }
  Notification.permission = 'default';
  Notification.requestPermission = function () {
    return R.invoke('plugin:notification|request_permission').then(function (state) {
      Notification.permission = state;
      return state;
    });
  };
  R.invoke('plugin:notification|is_permission_granted').then(function (granted) {
    Notification.permission = granted ? 'granted' : 'denied';
  }, function () {});
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true,
                                                  configurable: true });
})();
)JS";
  }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    // Permission is always reported as granted.
    if (command == "is_permission_granted") return reply(ok(true)), true;
    if (command == "request_permission") return reply(ok("granted")), true;
    if (command != "notify") return false;
    // Title and body are read from args.options when present, else from args itself; both default
    // to empty.
    const json::Value& options =
        args.is_object() && args.contains("options") ? args["options"] : args;
    auto title = optional_arg("plugin:notification|notify", options, "title", std::string());
    auto body = optional_arg("plugin:notification|notify", options, "body", std::string());
    if (!title) return reply(failed(title.error())), true;
    if (!body) return reply(failed(body.error())), true;
    log()->info("notification: {}: {}", title.value(), body.value());
    reply(ok(nullptr));
    return true;
  }
};

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  std::string_view name() const override { return "event"; }

  // listen and unlisten hand the args to the shell's listeners and answer with their result.
  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    if (command == "listen") {
      auto id = shell_->listeners().listen(args);
      reply(id ? ok(id.value()) : failed(id.error()));
      return true;
    }
    if (command == "unlisten") {
      auto r = shell_->listeners().unlisten(args);
      reply(r ? ok(nullptr) : failed(r.error()));
      return true;
    }
    // emit_to takes the same path as emit; only event and payload are read.
    if (command == "emit" || command == "emit_to") {
      const std::string cmd = "plugin:event|" + std::string(command);
      auto event = json::read_arg(cmd, args, "event", json::read_string);
      if (!event) return reply(failed(event.error())), true;
      if (!valid_event_name(event.value())) {
        return reply(failed("invalid event name `" + event.value() + "`")), true;
      }
      // A missing payload is sent as a default-constructed value, dumped to text for delivery.
      const json::Value payload = args.contains("payload") ? args["payload"] : json::Value();
      // Delivered at once, on the main thread where plug-in calls arrive.
      shell_->deliver(event.value(), payload.dump());
      reply(ok(nullptr));
      return true;
    }
    return false;
  }

 private:
  // The shared_ptr keeps the shell alive for as long as the plug-in.
  std::shared_ptr<GtkShell> shell_;
};

class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  std::string_view name() const override { return "app"; }

  bool call(std::string_view command, const json::Value&, Reply reply) override {
    const auto& c = shell_->context();
    // version and shell_version both answer the config version; bundle_type answers null.
    if (command == "name") return reply(ok(c.package.name)), true;
    if (command == "version") return reply(ok(c.config.version)), true;
    if (command == "identifier") return reply(ok(c.config.identifier)), true;
    if (command == "shell_version") return reply(ok(c.config.version)), true;
    if (command == "bundle_type") return reply(ok(nullptr)), true;
    return false;
  }

 private:
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace

std::shared_ptr<Plugin> clipboard_manager_plugin() { return std::make_shared<ClipboardPlugin>(); }
std::shared_ptr<Plugin> dialog_plugin() { return std::make_shared<DialogPlugin>(); }
std::shared_ptr<Plugin> fs_plugin() { return std::make_shared<FsPlugin>(); }
std::shared_ptr<Plugin> notification_plugin() { return std::make_shared<NotificationPlugin>(); }
std::shared_ptr<Plugin> event_plugin(std::shared_ptr<GtkShell> shell) {
  return std::make_shared<EventPlugin>(std::move(shell));
}
std::shared_ptr<Plugin> app_plugin(std::shared_ptr<GtkShell> shell) {
  return std::make_shared<AppPlugin>(std::move(shell));
}

}  // namespace murvex::shell
