// Notifications go to the session bus's notification server, and permission follows whether
// one is there: tested against a private dbus-daemon with python-dbusmock's notification
// server standing in.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell/plugins/plugins.hpp"
#include "support/session_bus.hpp"

namespace murvex::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the main loop until the plug-in answers.
Answer call(Plugin& plugin, std::string_view command, const json::Value& args = {}) {
  // answer holds the reply and replies counts every call of the callback, so a second reply shows
  // up as a failure.
  std::optional<Answer> answer;
  int replies = 0;
  if (!plugin.call(command, args, [&](Answer a) {
        ++replies;
        answer = std::move(a);
      })) {
    // The plug-in refused the command; "(not handled)" is what the cancel check below expects.
    return Answer{false, "(not handled)"};
  }
  // The reply may come from a D-Bus callback, so the default main context is iterated without
  // blocking until it does or 10 seconds pass.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!answer && Clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(replies, 1) << command;
  // On timeout the answer is "(no answer)", which fails any check on its body.
  return answer.value_or(Answer{false, "(no answer)"});
}

GDBusConnection* test_bus() {
  // GLib's default exit-on-close would end the test process when the private bus goes away.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Polls the bus's NameHasOwner every 20 ms for up to 10 seconds; false if there is no bus or the
// name never gets an owner.
bool wait_for_owner(const char* name) {
  GDBusConnection* bus = test_bus();
  if (!bus) return false;
  bool owned = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!owned && Clock::now() < deadline) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed call leaves r null and the loop simply tries again.
    if (r) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      owned = b;
      g_variant_unref(r);
    }
    if (!owned) usleep(20000);
  }
  g_object_unref(bus);
  return owned;
}

// (summary, body) of every Notify the stand-in received.
std::vector<std::pair<std::string, std::string>> received() {
  std::vector<std::pair<std::string, std::string>> out;
  GDBusConnection* bus = test_bus();
  // GetCalls is dbusmock's record of every method call, as (timestamp, method name, boxed
  // arguments).
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r) {
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* c = g_variant_get_child_value(calls, i);
      const gchar* method = nullptr;
      GVariant* args = nullptr;
      guint64 when = 0;
      // &s borrows the method name from c, so it is only used before c is released; @av gives args
      // its own reference, released below.
      g_variant_get(c, "(t&s@av)", &when, &method, &args);
      // Notify's arguments put the summary at index 3 and the body at 4, so at least 5 are needed;
      // each is boxed in a variant and unwrapped twice.
      if (g_strcmp0(method, "Notify") == 0 && g_variant_n_children(args) >= 5) {
        auto text = [&](gsize k) {
          GVariant* boxed = g_variant_get_child_value(args, k);
          GVariant* v = g_variant_get_variant(boxed);
          std::string s = g_variant_get_string(v, nullptr);
          g_variant_unref(v);
          g_variant_unref(boxed);
          return s;
        };
        out.emplace_back(text(3), text(4));
      }
      g_variant_unref(args);
      g_variant_unref(c);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return out;
}

TEST(NotificationPlugin, FollowsTheNotificationServerOnTheSessionBus) {
  // A fresh directory holds the private bus socket; it is removed at the end.
  char tmpl[] = "/tmp/murvex-bus-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::filesystem::path dir = tmpl;
  const std::string address = "unix:path=" + (dir / "bus").string();
  // The address is set before the bus exists; the same plug-in then sees no bus, a bus without a
  // server, and a server.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto plugin = notification_plugin();
  const json::Value note = {{"options", {{"title", "Murvex"}, {"body", "peer 123456 connected"}}}};

  {
    // With no bus, permission is false, a request is denied and notify fails.
    SCOPED_TRACE("no session bus");
    EXPECT_EQ(call(*plugin, "is_permission_granted").body, "false");
    EXPECT_EQ(call(*plugin, "request_permission").body, "\"denied\"");
    EXPECT_FALSE(call(*plugin, "notify", note).ok);
  }

  // The private bus now listens at the address set above.
  testing::SessionBus bus(address);
  ASSERT_TRUE(bus.ok());
  {
    SCOPED_TRACE("a session bus without a notification server");
    EXPECT_EQ(call(*plugin, "is_permission_granted").body, "false");
    EXPECT_EQ(call(*plugin, "request_permission").body, "\"denied\"");
    const auto refused = call(*plugin, "notify", note);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.body.starts_with("the notification was not shown: ")) << refused.body;
  }

  // The Debian package's module, whatever python3 comes first on PATH.
  testing::Child server(
      {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
  // Waiting for the name's owner keeps the calls from racing the server's start-up.
  ASSERT_TRUE(wait_for_owner("org.freedesktop.Notifications"))
      << "python3-dbusmock's notification server did not start";
  {
    SCOPED_TRACE("a notification server");
    EXPECT_EQ(call(*plugin, "is_permission_granted").body, "true");
    EXPECT_EQ(call(*plugin, "request_permission").body, "\"granted\"");
    const auto shown = call(*plugin, "notify", note);
    EXPECT_TRUE(shown.ok) << shown.body;
    EXPECT_EQ(shown.body, "null");
    // A title given at the top level, not under options, is also shown, with an empty body.
    EXPECT_TRUE(call(*plugin, "notify", {{"title", "bare"}}).ok);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Murvex", "peer 123456 connected"}, {"bare", ""}};
    // Both notifications arrived in order, with summary and body as sent.
    EXPECT_EQ(received(), want);

    const auto bad = call(*plugin, "notify", {{"options", {{"title", 5}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.body,
              "invalid args `title` for command `plugin:notification|notify`: invalid type: "
              "integer `5`, expected a string");
    // cancel is not a command of this plug-in.
    EXPECT_EQ(call(*plugin, "cancel").body, "(not handled)");
  }
  // The server stops before the bus directory is removed.
  server.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace murvex::shell
