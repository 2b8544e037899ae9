// The plug-ins that need no GTK: event, app and fs.

#include "shell/plugins/plugins.hpp"

#include <fcntl.h>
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
#include "support/fifo_writer.hpp"

namespace murvex::shell {
namespace {

// Calls `plugin` and waits for its one answer, which may come from another thread.
Answer call(Plugin& plugin, std::string_view command, const json::Value& args) {
  // promise and count are shared with the callback, so a reply that comes after the 10-second
  // timeout still finds them alive.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  const bool handled = plugin.call(command, args, [promise, count](Answer a) {
    // Only the first reply sets the promise; a second set_value would throw.
    if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
  });
  if (!handled) return Answer{false, "(not handled)"};
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return Answer{false, "(no answer)"};
  }
  auto a = answer.get();
  // Checks that no second reply came before the answer was taken.
  EXPECT_EQ(count->load(), 1);
  return a;
}

TEST(EventPlugin, ListensDeliversAndUnlistens) {
  EventListeners listeners;
  std::vector<std::pair<std::string, std::string>> delivered;
  // The plug-in hands each emitted event and its payload text to this callback.
  auto plugin = event_plugin(listeners, [&](std::string_view event, std::string_view payload) {
    delivered.emplace_back(event, payload);
  });
  const auto id = call(*plugin, "listen", {{"event", "file-progress"}, {"handler", 7}});
  ASSERT_TRUE(id.ok) << id.body;
  // The first listen answers id 1, without a target given.
  EXPECT_EQ(id.body, "1");
  EXPECT_TRUE(listeners.delivery_script("file-progress", "1"));

  // emit serialises the payload compactly; emit_to without a payload delivers the text null.
  EXPECT_EQ(call(*plugin, "emit", {{"event", "a:b"}, {"payload", {{"x", 1}}}}).body, "null");
  EXPECT_EQ(call(*plugin, "emit_to", {{"event", "c"}}).body, "null");
  const std::vector<std::pair<std::string, std::string>> want = {{"a:b", "{\"x\":1}"},
                                                                 {"c", "null"}};
  EXPECT_EQ(delivered, want);

  // An event name with a space is refused with the name quoted, and a missing event is refused
  // too.
  const auto bad = call(*plugin, "emit", {{"event", "no spaces"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, "invalid event name `no spaces`");
  EXPECT_FALSE(call(*plugin, "emit", json::Value::object()).ok);

  EXPECT_TRUE(call(*plugin, "unlisten", {{"event", "file-progress"}, {"eventId", 1}}).ok);
  EXPECT_FALSE(listeners.delivery_script("file-progress", "1"));
  // An unknown command is not handled, so call gives "(not handled)".
  EXPECT_EQ(call(*plugin, "nothing", {}).body, "(not handled)");
}

TEST(AppPlugin, AnswersTheIdentityOfTheContextItIsGiven) {
  config::AppContext context;
  context.package.name = "murvex";
  context.config.version = "0.2.0";
  context.config.identifier = "com.murvex.app";
  // app_plugin answers from context when called, so context must outlive the plug-in.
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

// Each test gets its own temporary directory, removed again in TearDown.
class FsRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murvex-fs-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes content in binary mode and returns the path as a string.
  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

// The limit is inclusive: three bytes at limit 3 are read, four are refused.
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
      {"/proc/self/status", kMaxFsBytes, ""},
      {"/proc/self/status", 3, "the file is larger than"},
      {fifo, kMaxFsBytes, "not a regular file"},  // opening it must not wait for a writer
      {"/dev/zero", kMaxFsBytes, "not a regular file"},
      {dir_, kMaxFsBytes, "not a regular file"},
      {dir_ / "missing", kMaxFsBytes, "failed to open " + (dir_ / "missing").string()},
  };
  for (const auto& c : cases) {
    const auto r = read_regular_file(c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // Only the file written empty reads back empty.
      EXPECT_EQ(r.value().empty(), c.path.ends_with("empty")) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    // Each refusal's text contains the expected part; a missing file names its path.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// Refusing the pipe must not open it: an open would let its writer go on into a pipe that is
// then closed unread or end it with SIGPIPE.
TEST_F(FsRead, RefusingAPipeLeavesItsBlockedWriterWaiting) {
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The writer waits on the pipe, which no reader has opened.
  testing::FifoWriter writer(fifo);
  ASSERT_TRUE(writer.blocked());
  auto plugin = fs_plugin();
  // Three refusals in a row, each answering without touching the pipe.
  for (int round = 0; round < 3; ++round) {
    const auto a = call(*plugin, "read", {{"path", fifo}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "failed to read " + fifo + ": not a regular file");
  }
  EXPECT_EQ(writer.state(), "waiting");
  EXPECT_EQ(writer.release(), "data");
  // After release the writer ends with exit 0 within 5 seconds.
  EXPECT_EQ(writer.state(std::chrono::seconds(5)), "exit 0");
}

TEST_F(FsRead, PluginAnswersTheBytesOrAClearError) {
  auto plugin = fs_plugin();
  const auto path = file("data", std::string("\x00\x7f\xff", 3));
  const auto a = call(*plugin, "read", {{"path", path}});
  EXPECT_TRUE(a.ok);
  // Bytes answer as a JSON array of numbers: 0x00, 0x7f, 0xff become [0,127,255].
  EXPECT_EQ(a.body, "[0,127,255]");

  const auto big = dir_ / "big";
  { std::ofstream out(big); }
  // One byte over kMaxFsBytes, made by resizing an empty file; the refusal names the limit as 64
  // MiB.
  std::filesystem::resize_file(big, kMaxFsBytes + 1);
  const auto refused = call(*plugin, "read", {{"path", big}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "failed to read " + big.string() + ": the file is larger than 64 MiB");
  EXPECT_FALSE(call(*plugin, "read", {{"path", "/dev/zero"}}).ok);
  // A path that is not a string is refused.
  EXPECT_FALSE(call(*plugin, "read", {{"path", 5}}).ok);

  EXPECT_TRUE(call(*plugin, "write", {{"path", path}, {"data", {104, 105}}}).ok);
  // The two written bytes replace the three that were there.
  EXPECT_EQ(call(*plugin, "read", {{"path", path}}).body, "[104,105]");
}

// A write runs off the calling (main) thread and touches regular files only: a pipe without a
// reader would block it for good.
TEST_F(FsRead, WriteAnswersAtOnceAndTouchesOnlyRegularFiles) {
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto plugin = fs_plugin();
  const struct {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {fifo, "failed to write " + fifo + ": not a regular file"},
      {"/dev/null", "failed to write /dev/null: not a regular file"},
      {dir_, "failed to write " + dir_.string() + ": not a regular file"},
      {dir_ / "no" / "such",
       "failed to open " + (dir_ / "no" / "such").string() + ": No such file or directory"},
      {dir_ / "new", ""},
      {file("old", "a longer content"), ""},
  };
  for (const auto& c : cases) {
    std::promise<Answer> answer;
    auto answered = answer.get_future();
    // The caller stands for the main loop: it must be free again before the write is done.
    auto returned = std::async(std::launch::async, [&] {
      return plugin->call("write", {{"path", c.path}, {"data", {104, 105}}},
                          [&](Answer a) { answer.set_value(std::move(a)); });
    });
    if (returned.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": the call held its caller";
      // A reader that comes and goes lets the write end.
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      returned.wait();
      if (reader >= 0) ::close(reader);
    }
    // call returns true: the command was handled even when the write failed.
    EXPECT_TRUE(returned.get()) << c.path;
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.path;
    const auto a = answered.get();
    EXPECT_EQ(a.ok, c.error.empty()) << c.path;
    // A successful write answers null; a missing parent directory fails at open with the system's
    // message, since no directory is created.
    EXPECT_EQ(a.body, c.error.empty() ? "null" : c.error) << c.path;
    if (c.error.empty()) {
      // The longer old content is gone, so a write replaces the whole file.
      EXPECT_EQ(call(*plugin, "read", {{"path", c.path}}).body, "[104,105]");
    }
  }

  // Bounded as the read: the data is refused before anything is touched.
  const auto small = fs_plugin(size_t{1} << 20);
  const std::string bounded = dir_ / "bounded";
  // The limit is inclusive here as well: 1 MiB + 1 bytes are refused and no file is created,
  // exactly 1 MiB is written.
  const auto refused =
      call(*small, "write", {{"path", bounded}, {"data", std::vector<int>((1 << 20) + 1, 7)}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "failed to write " + bounded + ": the data is larger than 1 MiB");
  EXPECT_FALSE(std::filesystem::exists(bounded));
  EXPECT_TRUE(
      call(*small, "write", {{"path", bounded}, {"data", std::vector<int>(1 << 20, 7)}}).ok);
  EXPECT_EQ(std::filesystem::file_size(bounded), size_t{1} << 20);
}

}  // namespace
}  // namespace murvex::shell
