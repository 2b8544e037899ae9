/*
 * Tests Router, which answers each command from a page once, either from a plug-in or from the
 * program's own handler. Commands of the form plugin:name|command are checked against
 * config::permissions() for the caller's window label and origin, then passed to the plug-in of
 * that name with only the part after the bar. Other commands go to the app handler, whatever the
 * window, but only from the program's own origin. A refused call reaches neither plug-ins nor
 * handler, and an allowed plug-in with no implementation is reported as such.
 */
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace murvex::shell {
namespace {

// Records its calls; answers "ran".
class FakePlugin final : public Plugin {
 public:
  explicit FakePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // Every command is recorded, even one it then refuses; "unknown" is refused, any other answers
  // "ran".
  bool call(std::string_view command, const json::Value&, Reply reply) override {
    calls.emplace_back(command);
    if (command == "unknown") return false;
    reply(Answer{true, "\"ran\""});
    return true;
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Four fake plug-ins are registered by name; the app handler records each command and handles
  // only get_device_id.
  RouterTest() : router_(config::permissions()) {
    for (const char* n : {"dialog", "fs", "clipboard-manager", "event"}) {
      auto p = std::make_shared<FakePlugin>(n);
      plugins_[n] = p;
      router_.add_plugin(p);
    }
    router_.set_app_handler([this](Invocation call) {
      app_calls_.push_back(call.command);
      if (call.command != "get_device_id") return false;
      call.reply(Answer{true, "\"223522\""});
      return true;
    });
  }

  // The reply must arrive before dispatch returns, since answer is checked right after it, and
  // exactly once.
  Answer call(std::string command, Caller caller = {"main", true}) {
    std::optional<Answer> answer;
    int replies = 0;
    router_.dispatch(std::move(command), json::Value::object(), caller, [&](Answer a) {
      ++replies;
      answer = std::move(a);
    });
    EXPECT_EQ(replies, 1);
    return answer.value_or(Answer{false, "no answer"});
  }

  Router router_;
  std::map<std::string, std::shared_ptr<FakePlugin>> plugins_;
  std::vector<std::string> app_calls_;
};

TEST_F(RouterTest, RefusedPluginCallsNameTheWholeCommandAndRunNothing) {
  // Besides denied commands: no bar, a second bar, an upper-case or empty plug-in name all get the
  // same ACL text.
  for (const char* cmd :
       {"plugin:dialog|confirm", "plugin:fs|read_text_file", "plugin:fs|read_file",
        "plugin:clipboard-manager|read_image", "plugin:dialog", "plugin:dialog|open|x",
        "plugin:Dialog|open", "plugin:|open"}) {
    const Answer a = call(cmd);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.body, "Command " + std::string(cmd) + " not allowed by ACL");
  }
  // No fake plug-in and no app handler was run.
  for (const auto& [name, p] : plugins_) EXPECT_TRUE(p->calls.empty()) << name;
  EXPECT_TRUE(app_calls_.empty());
}

TEST_F(RouterTest, AllowedPluginCallsReachTheirPlugin) {
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:dialog|open", "dialog"},
      {"plugin:dialog|message", "dialog"},
      {"plugin:fs|read", "fs"},
      {"plugin:fs|write", "fs"},
      {"plugin:clipboard-manager|read_text", "clipboard-manager"},
      {"plugin:event|listen", "event"},
  };
  for (const auto& [cmd, plugin] : cases) {
    const Answer a = call(cmd);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.body;
    // The plug-in sees only what follows the bar: plugin:fs|read reaches fs as read.
    const std::string_view name = std::string_view(cmd).substr(std::string_view(cmd).find('|') + 1);
    EXPECT_EQ(plugins_[plugin]->calls.back(), name);
  }
}

TEST_F(RouterTest, PluginCallsFromAnotherWindowOrOriginAreRefused) {
  // Another window, a window label differing only in case, and a foreign origin are all refused.
  const Caller callers[] = {{"other", true}, {"Main", true}, {"main", false}};
  for (const auto& caller : callers) {
    const Answer a = call("plugin:dialog|open", caller);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "Command plugin:dialog|open not allowed by ACL");
  }
  EXPECT_TRUE(plugins_["dialog"]->calls.empty());
}

TEST_F(RouterTest, AllowedCommandsWithoutAnImplementationSaySo) {
  // menu is allowed but has no registered plug-in.
  EXPECT_EQ(call("plugin:menu|append").body, "plugin:menu|append is not provided by this shell");
  EXPECT_FALSE(call("plugin:menu|append").ok);
}

TEST_F(RouterTest, TheProgramsOwnCommandsAreNotChecked) {
  // Window other would be refused a plug-in call, yet its own command runs.
  const Answer a = call("get_device_id", {"other", true});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "\"223522\"");
}

TEST_F(RouterTest, TheProgramsOwnCommandsAreRefusedToForeignPages) {
  const Answer a = call("get_device_id", {"main", false});
  EXPECT_FALSE(a.ok);
  // A foreign origin is refused before the handler runs.
  EXPECT_EQ(a.body, foreign_origin_text("get_device_id"));
  EXPECT_TRUE(app_calls_.empty());
}

TEST_F(RouterTest, UnknownProgramCommandsAreRejectedByName) {
  // Names are matched exactly, and plugin alone, with no colon, counts as a program command.
  for (const char* cmd : {"get_device_idx", "GET_DEVICE_ID", "confirm", "plugin"}) {
    const Answer a = call(cmd);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, not_found_text(cmd));
  }
  // All four reached the handler, whose false answer gives the not-found text.
  EXPECT_EQ(app_calls_.size(), 4u);
}

}  // namespace
}  // namespace murvex::shell
