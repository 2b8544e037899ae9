// The plug-ins that need no GTK: event, app and fs.

#include "shell/plugins/plugins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include "shell/plugins/fs.hpp"

namespace murvex::shell {
namespace {

// Calls `plugin` and waits for its one answer, which may come from another thread.
Answer call(Plugin& plugin, std::string_view command, const json::Value& args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  const bool handled = plugin.call(command, args, [promise, count](Answer a) {
    if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
  });
  if (!handled) return Answer{false, "(not handled)"};
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return Answer{false, "(no answer)"};
  }
  auto a = answer.get();
  EXPECT_EQ(count->load(), 1);
  return a;
}

TEST(EventPlugin, ListensDeliversAndUnlistens) {
  EventListeners listeners;
  std::vector<std::pair<std::string, std::string>> delivered;
  auto plugin = event_plugin(listeners, [&](std::string_view event, std::string_view payload) {
    delivered.emplace_back(event, payload);
  });
  const auto id = call(*plugin, "listen", {{"event", "file-progress"}, {"handler", 7}});
  ASSERT_TRUE(id.ok) << id.body;
  EXPECT_EQ(id.body, "1");
  EXPECT_TRUE(listeners.delivery_script("file-progress", "1"));

  EXPECT_EQ(call(*plugin, "emit", {{"event", "a:b"}, {"payload", {{"x", 1}}}}).body, "null");
  EXPECT_EQ(call(*plugin, "emit_to", {{"event", "c"}}).body, "null");
  const std::vector<std::pair<std::string, std::string>> want = {{"a:b", "{\"x\":1}"},
                                                                 {"c", "null"}};
  EXPECT_EQ(delivered, want);

  const auto bad = call(*plugin, "emit", {{"event", "no spaces"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, "invalid event name `no spaces`");
  EXPECT_FALSE(call(*plugin, "emit", json::Value::object()).ok);

  EXPECT_TRUE(call(*plugin, "unlisten", {{"event", "file-progress"}, {"eventId", 1}}).ok);
  EXPECT_FALSE(listeners.delivery_script("file-progress", "1"));
  EXPECT_EQ(call(*plugin, "nothing", {}).body, "(not handled)");
}

TEST(AppPlugin, AnswersTheIdentityOfTheContextItIsGiven) {
  config::AppContext context;
  context.package.name = "murvex";
  context.config.version = "0.2.0";
  context.config.identifier = "com.murvex.app";
  auto plugin = app_plugin(context);
  const struct {
    const char* command;
    const char* body;
  } cases[] = {{"name", "\"murvex\""},
               {"version", "\"0.2.0\""},
               {"shell_version", "\"0.2.0\""},
               {"identifier", "\"com.murvex.app\""},
               {"bundle_type", "null"}};
  for (const auto& c : cases) {
    const auto a = call(*plugin, c.command, {});
    EXPECT_TRUE(a.ok) << c.command;
    EXPECT_EQ(a.body, c.body) << c.command;
  }
  // Read at call time: the shell fills its context after the plug-in is made.
  context.config.version = "0.3.0";
  EXPECT_EQ(call(*plugin, "version", {}).body, "\"0.3.0\"");
}

class FsRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murvex-fs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(FsRead, RefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    size_t limit;
    std::string error;  // empty: read
  } cases[] = {
      {file("ok", "abc"), 3, ""},
      {file("empty", ""), 3, ""},
      {file("big", "abcd"), 3, "the file is larger than"},
      // Sized 0 but not empty: the size is only where reading starts.
      {"/proc/self/status", kMaxFsRead, ""},
      {"/proc/self/status", 3, "the file is larger than"},
      {fifo, kMaxFsRead, "not a regular file"},  // opening it must not wait for a writer
      {"/dev/zero", kMaxFsRead, "not a regular file"},
      {dir_, kMaxFsRead, "not a regular file"},
      {dir_ / "missing", kMaxFsRead, "failed to open " + (dir_ / "missing").string()},
  };
  for (const auto& c : cases) {
    const auto r = read_regular_file(c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r.value().empty(), c.path.ends_with("empty")) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST_F(FsRead, PluginAnswersTheBytesOrAClearError) {
  auto plugin = fs_plugin();
  const auto path = file("data", std::string("\x00\x7f\xff", 3));
  const auto a = call(*plugin, "read", {{"path", path}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "[0,127,255]");

  const auto big = dir_ / "big";
  { std::ofstream out(big); }
  std::filesystem::resize_file(big, kMaxFsRead + 1);
  const auto refused = call(*plugin, "read", {{"path", big}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "failed to read " + big.string() + ": the file is larger than 64 MiB");
  EXPECT_FALSE(call(*plugin, "read", {{"path", "/dev/zero"}}).ok);
  EXPECT_FALSE(call(*plugin, "read", {{"path", 5}}).ok);

  EXPECT_TRUE(call(*plugin, "write", {{"path", path}, {"data", {104, 105}}}).ok);
  EXPECT_EQ(call(*plugin, "read", {{"path", path}}).body, "[104,105]");
}

}  // namespace
}  // namespace murvex::shell
