// The notification plug-in: desktop notifications through the session bus's notification
// server (org.freedesktop.Notifications). Permission is granted when such a server is there.
// Every bus call is asynchronous: answers come from the main loop, which never waits on the bus.

#include <gio/gio.h>

#include <memory>

#include "json/args.hpp"
#include "shell/log.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {
namespace {

// The bus name of the notification server, also used as the interface name of its Notify method.
constexpr const char* kServer = "org.freedesktop.Notifications";

// The session bus, or null with the reason.
using BusDone = std::function<void(GDBusConnection*, const char* error)>;
// A method's result (owned by the caller of `done`), or null with the reason.
using CallDone = std::function<void(GVariant*, const char* error)>;

// Fetches the session bus asynchronously. The heap-held callback is owned by a unique_ptr in the
// completion, so it runs once and is freed on both success and failure.
void with_session_bus(BusDone done) {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BusDone> d(static_cast<BusDone*>(data));
        GError* e = nullptr;
        // The connection is released as soon as `done` returns. A callback that keeps using it
        // afterwards must take its own reference.
        GDBusConnection* bus = g_bus_get_finish(result, &e);
        if (!bus) {
          (*d)(nullptr, e->message);
          g_error_free(e);
          return;
        }
        // A lost session bus must not end the program.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        (*d)(bus, nullptr);
        g_object_unref(bus);
      },
      new BusDone(std::move(done)));
}

// `parameters` may be floating; the call takes it.
void call_method(GDBusConnection* bus, const char* destination, const char* path,
                 const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type, CallDone done) {
  // Timeout -1 uses the default. GDBus checks the reply against `reply_type` and reports a
  // mismatch as an error.
  g_dbus_connection_call(
      bus, destination, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallDone> d(static_cast<CallDone*>(data));
        GError* e = nullptr;
        // The result is released after `done` returns, so `done` must not keep it without a
        // reference.
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (!value) {
          (*d)(nullptr, e->message);
          g_error_free(e);
          return;
        }
        (*d)(value, nullptr);
        g_variant_unref(value);
      },
      new CallDone(std::move(done)));
}

void call_bus_daemon(GDBusConnection* bus, const char* method, GVariant* parameters,
                     const char* reply_type, CallDone done) {
  call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
              parameters, reply_type, std::move(done));
}

// Whether a notification server runs on the session bus or would be started for a call.
void find_server(std::function<void(bool)> found) {
  // Asks the bus daemon whether the server name has an owner. If not, it asks whether the name is
  // activatable. Either answer means a server is available.
  with_session_bus([found = std::move(found)](GDBusConnection* bus, const char* e) {
    if (!bus) {
      log()->debug("no session bus for notifications: {}", e);
      return found(false);
    }
    // with_session_bus releases its connection when this lambda returns, so a reference is taken
    // for the follow-up call made after NameHasOwner answers.
    GDBusConnection* held = G_DBUS_CONNECTION(g_object_ref(bus));
    call_bus_daemon(bus, "NameHasOwner", g_variant_new("(s)", kServer), "(b)",
                    [found, held](GVariant* owned, const char*) {
                      gboolean has_owner = FALSE;
                      // A failed NameHasOwner call counts as no owner and goes on to the
                      // activatable check.
                      if (owned) g_variant_get(owned, "(b)", &has_owner);
                      if (has_owner) {
                        g_object_unref(held);
                        return found(true);
                      }
                      call_bus_daemon(held, "ListActivatableNames", nullptr, "(as)",
                                      [found](GVariant* names, const char*) {
                                        bool activatable = false;
                                        if (names) {
                                          // Child 0 of the "(as)" tuple is the array.
                                          // g_variant_get_strv borrows the strings, so only the
                                          // pointer array is freed with g_free.
                                          GVariant* list = g_variant_get_child_value(names, 0);
                                          gsize n = 0;
                                          const gchar** strv = g_variant_get_strv(list, &n);
                                          for (gsize i = 0; i < n && !activatable; ++i) {
                                            activatable = g_strcmp0(strv[i], kServer) == 0;
                                          }
                                          g_free(strv);
                                          g_variant_unref(list);
                                        }
                                        // A failed ListActivatableNames call leaves `activatable`
                                        // false.
                                        found(activatable);
                                      });
                      g_object_unref(held);
                    });
  });
}

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  // Defines a Notification constructor that sends "notify" as soon as it is built.
  // Notification.permission starts as 'default' and is set asynchronously from
  // is_permission_granted, whose failure is ignored.
  std::string page_script() const override {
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

  // Permission is only the presence of a server: nothing prompts the user. request_permission
  // answers the JSON string "granted" or "denied".
  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    if (command == "is_permission_granted") {
      find_server([reply](bool found) { reply(json_answer(found ? "true" : "false")); });
      return true;
    }
    if (command == "request_permission") {
      find_server(
          [reply](bool found) { reply(json_answer(found ? "\"granted\"" : "\"denied\"")); });
      return true;
    }
    if (command != "notify") return false;
    constexpr std::string_view kCommand = "plugin:notification|notify";
    // Title and body are read from args.options when it exists, otherwise from args itself. So
    // {options: {title: "a"}} and {title: "a"} give the same result.
    const auto options_it = args.is_object() ? args.find("options") : args.end();
    const json::Value& options = args.is_object() && options_it != args.end() ? *options_it : args;
    // Both fields are optional and default to empty, but a present value of the wrong type is
    // refused.
    auto title =
        json::read_optional_arg(kCommand, options, "title", json::read_string, std::string());
    if (!title) return reply(failure(title.error())), true;
    auto body =
        json::read_optional_arg(kCommand, options, "body", json::read_string, std::string());
    if (!body) return reply(failure(body.error())), true;
    notify(std::move(title).value(), std::move(body).value(), std::move(reply));
    return true;
  }

 private:
  static void notify(std::string title, std::string body, Reply reply) {
    log()->debug("notification: {}: {}", title, body);
    with_session_bus([title = std::move(title), body = std::move(body), reply = std::move(reply)](
                         GDBusConnection* bus, const char* e) {
      if (!bus) return reply(failure(std::string("no notification server: ") + e));
      // g_get_application_name may return null, and an empty app name is sent then.
      const char* app = g_get_application_name();
      // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
      GVariant* parameters = g_variant_new("(susssasa{sv}i)", app ? app : "", 0u, "", title.c_str(),
                                           body.c_str(), nullptr, nullptr, -1);
      // `parameters` is floating and is consumed by the call.
      call_method(bus, kServer, "/org/freedesktop/Notifications", kServer, "Notify", parameters,
                  "(u)", [reply](GVariant* id, const char* err) {
                    // On success the returned id is not used, and the call answers null.
                    if (!id) {
                      return reply(failure(std::string("the notification was not shown: ") + err));
                    }
                    reply(null_answer());
                  });
    });
  }
};

}  // namespace

std::shared_ptr<Plugin> notification_plugin() { return std::make_shared<NotificationPlugin>(); }

}  // namespace murvex::shell
