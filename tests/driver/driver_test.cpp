// murvex-invoke as a process: its line protocol, its log lines and the events it prints.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/device_id.hpp"
#include "platform/host_name.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Output {
  std::vector<std::string> lines;  // standard output
  std::string err;
  int status = -1;

  std::vector<json> protocol() const {
    std::vector<json> out;
    for (const auto& l : lines) {
      if (!l.empty() && l[0] == '{') out.push_back(json::parse(l));
    }
    return out;
  }
  json answer(int id) const {
    for (const auto& m : protocol()) {
      if (m.contains("id") && m["id"] == id) return m;
    }
    return nullptr;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& m : protocol()) {
      if (m.contains("event") && m["event"] == name) out.push_back(m["payload"]);
    }
    return out;
  }
  // Payload texts as the driver wrote them: key order matters, so no parsing.
  std::vector<std::string> raw_events(const std::string& name) const {
    const std::string head = "{\"event\":\"" + name + "\",\"payload\":";
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size(), l.size() - head.size() - 1));
    }
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.empty() || l[0] != '{') out.push_back(l);
    }
    return out;
  }
};

// One murvex-invoke process: requests go in one at a time when the order matters.
class Session {
 public:
  // `env`: variables to set ("NAME=value"); MURVEX_LOG and NO_COLOR are unset first.
  explicit Session(const std::vector<std::string>& env, const fs::path& err_file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    const char* bin_dir = std::getenv("MURVEX_BIN_DIR");
    const std::string bin = std::string(bin_dir ? bin_dir : ".") + "/murvex-invoke";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      unsetenv("MURVEX_LOG");
      unsetenv("NO_COLOR");
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Session() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // Sends a request and waits for its answer.
  json request(int id, const std::string& cmd, const std::string& args = "{}") {
    send(request_line(id, cmd, args));
    return answer(id);
  }
  static std::string request_line(int id, const std::string& cmd, const std::string& args = "{}") {
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
  }

  // Waits for the answer to `id`; null when output ends first.
  json answer(int id) {
    while (true) {
      for (size_t i = seen_; i < run_.lines.size(); ++i) {
        const auto& l = run_.lines[i];
        if (l.empty() || l[0] != '{') continue;
        auto m = json::parse(l);
        if (m.contains("id") && m["id"] == id) return m;
      }
      seen_ = run_.lines.size();
      if (!read_more()) return nullptr;
    }
  }

  // Reads until `count` events named `name` have arrived in all; false on time-out.
  bool wait_events(const std::string& name, size_t count) {
    while (run_.events(name).size() < count) {
      if (!read_more()) return false;
    }
    return true;
  }

  // Reads until a log line containing `text` has arrived; false on time-out.
  bool wait_log(const std::string& text) {
    const auto seen = [&] {
      for (const auto& l : run_.logs()) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    };
    while (!seen()) {
      if (!read_more()) return false;
    }
    return true;
  }

  const Output& so_far() const { return run_; }

  // Ends input and collects everything until the process exits.
  Output finish(const fs::path& err_file) {
    close(to_);
    to_ = -1;
    while (read_more()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream e;
    e << std::ifstream(err_file).rdbuf();
    run_.err = e.str();
    return run_;
  }

 private:
  // Reads what is there, waiting up to 20 s; false at end of output or on time-out.
  bool read_more() {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) {
      ADD_FAILURE() << "murvex-invoke said nothing for 20 s";
      return false;
    }
    char buf[65536];
    const ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      run_.lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  Output run_;
  size_t seen_ = 0;
  std::string partial_;
};

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("murvex-driver-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // All of `input` at once, then the whole output.
  Output run(const std::string& input, std::vector<std::string> env = {"NO_COLOR=1"}) {
    Session s(env, dir_ / "err");
    std::string rest = input;
    for (size_t nl; (nl = rest.find('\n')) != std::string::npos;) {
      s.send(rest.substr(0, nl));
      rest.erase(0, nl + 1);
    }
    return s.finish(dir_ / "err");
  }

  fs::path dir_;
};

TEST_F(Driver, AnswersEveryRequestThenExits) {
  const Output r = run(R"({"id":1,"cmd":"get_device_id","args":{}})"
                       "\n"
                       R"({"id":2,"cmd":"get_device","args":{}})"
                       "\n"
                       R"({"id":3,"cmd":"send_mouse_move","args":{"x":1.5,"y":0}})"
                       "\n"
                       R"({"id":4,"cmd":"send_mouse_move","args":{"x":1,"y":2}})"
                       "\n"
                       "not json\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answer(1), json::parse(R"({"id":1,"ok":true,"value":")" +
                                     murvex::device_id_for(murvex::platform::host_name()) + "\"}"));
  EXPECT_EQ(r.answer(2),
            json::parse(R"({"id":2,"ok":false,"error":"command get_device not found"})"));
  EXPECT_EQ(r.answer(3)["ok"], false);
  EXPECT_NE(r.answer(3)["error"].get<std::string>().find("`x`"), std::string::npos);
  EXPECT_EQ(r.answer(4), json::parse(R"({"id":4,"ok":true,"value":null})"));
  // A line that is no request gets an answer with a null id, and the driver goes on.
  EXPECT_EQ(r.answer(1)["ok"], true);
  EXPECT_EQ(r.protocol().size(), 5u);
}

TEST_F(Driver, DeeplyNestedRequestIsRefused) {
  const std::string deep_id = std::string(100000, '[') + std::string(100000, ']');
  const Output r = run(R"({"id":)" + deep_id + R"(,"cmd":"get_device_id"})" + "\n" +
                       R"({"id":2,"cmd":"get_device_id","args":{"a":"[[[[[[[[[["}})" + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto answers = r.protocol();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(
      answers[0],
      json::parse(R"({"id":null,"ok":false,"error":"request nests deeper than 128 levels"})"));
  // Brackets inside a string are text, not nesting.
  EXPECT_EQ(r.answer(2)["ok"], true);
}

TEST_F(Driver, NetworkTaskLogsEncodedSizes) {
  const auto session = [&](std::vector<std::string> env, bool debug) {
    Session s(env, dir_ / "err");
    EXPECT_EQ(s.request(1, "connect_to_peer", R"({"peerId":"p1"})")["ok"], true);
    EXPECT_EQ(s.request(2, "request_screen_refresh")["ok"], true);
    EXPECT_EQ(s.request(3, "disconnect_peer")["ok"], true);
    // The driver exits once every request is answered; the network task may not have logged
    // its send by then.
    if (debug) {
      EXPECT_TRUE(s.wait_log("Sending 22 bytes")) << "the network task logged no send";
    }
    return s.finish(dir_ / "err");
  };
  const Output debug = session({"NO_COLOR=1", "MURVEX_LOG=murvex::network=debug"}, true);
  ASSERT_EQ(debug.status, 0) << debug.err;
  std::vector<std::string> messages;
  for (const auto& l : debug.logs()) messages.push_back(l.substr(l.find(' ') + 1));
  // The network task logs its send on its own; the disconnect can come first.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], " INFO murvex::network: Connecting to peer: p1");
  std::sort(messages.begin() + 1, messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          " INFO murvex::network: Connecting to peer: p1",
                          " INFO murvex::network: Disconnecting from peer: p1",
                          "DEBUG murvex::network: Sending 22 bytes to peer p1",
                      }));

  // At the default level the DEBUG line is not shown.
  const Output info = session({"NO_COLOR=1"}, false);
  for (const auto& l : info.logs()) EXPECT_EQ(l.find("DEBUG"), std::string::npos) << l;
  EXPECT_EQ(info.logs().size(), 2u);
}

TEST_F(Driver, LogFilterAndColour) {
  const std::string input = R"({"id":1,"cmd":"connect_to_peer","args":{"peerId":"p1"}})"
                            "\n";
  const struct {
    const char* env;
    bool logs;
    bool colour;
    int notices;
  } cases[] = {
      {"NO_COLOR=1", true, false, 0},
      {"NO_COLOR=", true, true, 0},  // empty keeps the colours
      {"", true, true, 0},
      {"NO_COLOR=1 MURVEX_LOG=murvex::network=loud", false, false, 1},
      {"NO_COLOR=1 MURVEX_LOG=error", false, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env;
    std::stringstream words(c.env);
    for (std::string w; words >> w;) env.push_back(w);
    const Output r = run(input, env);
    EXPECT_EQ(r.status, 0) << c.env;
    const auto logs = r.logs();
    EXPECT_EQ(!logs.empty(), c.logs) << c.env;
    bool colour = false;
    for (const auto& l : logs) colour |= l.find("\x1b[") != std::string::npos;
    EXPECT_EQ(colour, c.colour) << c.env;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.notices) << c.env << ": " << r.err;
    if (c.notices) {
      EXPECT_NE(r.err.find("MURVEX_LOG"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Driver, SendFileEmitsProgressAndCompletion) {
  const fs::path file = dir_ / "data.bin";
  std::ofstream(file, std::ios::binary) << std::string(65537, 'x');
  Session s({"NO_COLOR=1"}, dir_ / "err");
  ASSERT_EQ(s.request(1, "connect_to_peer", R"({"peerId":"p1"})")["ok"], true);
  s.request(2, "send_file", R"({"fileId":"f1","path":")" + file.string() + "\"}");
  const Output r = s.finish(dir_ / "err");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answer(2)["ok"], true) << r.answer(2);
  EXPECT_EQ(r.raw_events("file-progress"),
            (std::vector<std::string>{
                R"({"id":"f1","progress":99,"bytes_sent":65536,"total_bytes":65537})",
                R"({"id":"f1","progress":100,"bytes_sent":65537,"total_bytes":65537})",
            }));
  EXPECT_EQ(r.raw_events("file-complete"), std::vector<std::string>{R"({"id":"f1"})"});
  bool logged = false;
  for (const auto& l : r.logs()) {
    logged |= l.find("INFO murvex::transfer: File transfer complete: data.bin (65537 bytes)") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A capture run through the real X11 grabber: JPEG frames of the screen's size while it
// changes, none while it is still, and the loop's lines on standard output.
TEST_F(Driver, CapturesAChangingScreen) {
  murvex::testing::Xvfb xvfb("1280x720x24");
  ASSERT_TRUE(xvfb.ok());
  Session s({"NO_COLOR=1", "DISPLAY=" + xvfb.display()}, dir_ / "err");
  ASSERT_EQ(s.request(1, "start_screen_capture", R"({"displayIndex":0})")["ok"], true);
  const std::string paint = "xsetroot -display " + xvfb.display() + " -solid ";
  for (const char* colour : {"red", "green", "blue"}) {
    const size_t seen = s.so_far().events("screen-frame").size();
    ASSERT_EQ(std::system((paint + colour).c_str()), 0);
    ASSERT_TRUE(s.wait_events("screen-frame", seen + 1)) << "no frame after painting " << colour;
  }
  const size_t before = s.so_far().events("screen-frame").size();
  // A still screen sends nothing; a stop lets through at most the frame in progress.
  usleep(500 * 1000);
  const size_t still = s.so_far().events("screen-frame").size();
  EXPECT_LE(still, before + 1);
  EXPECT_EQ(s.request(2, "stop_screen_capture")["ok"], true);
  const Output r = s.finish(dir_ / "err");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto frames = r.events("screen-frame");
  ASSERT_GE(frames.size(), 1u);
  for (const auto& f : frames) {
    EXPECT_EQ(f["width"], 1280);
    EXPECT_EQ(f["height"], 720);
    EXPECT_EQ(f["format"], "jpeg");
    ASSERT_GE(f["data"].size(), 4u);
    EXPECT_EQ(f["data"][0], 0xFF);
    EXPECT_EQ(f["data"][1], 0xD8);
  }
  std::string out;
  for (const auto& l : r.logs()) out += l + "\n";
  EXPECT_NE(out.find("[Capture] Capture thread started (Optimized for Performance)"),
            std::string::npos)
      << out;
}

// The page restarts a capture as a stop and a start, each answered before the next. A capture
// ending while the next began used to corrupt the heap within a few dozen cycles.
TEST_F(Driver, TwoHundredCaptureRestartsInARow) {
  murvex::testing::Xvfb xvfb("1280x720x24");
  ASSERT_TRUE(xvfb.ok());
  Session s({"NO_COLOR=1", "DISPLAY=" + xvfb.display()}, dir_ / "err");
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(s.request(2 * i + 1, "start_screen_capture", R"({"displayIndex":0})")["ok"], true)
        << "cycle " << i;
    ASSERT_EQ(s.request(2 * i + 2, "stop_screen_capture")["ok"], true) << "cycle " << i;
  }
  const Output r = s.finish(dir_ / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Failed to"), std::string::npos) << r.err;
}

// 1,000 restarts written at once: the superseded captures never open the display and only one
// capture holds an X connection at a time, so the server never runs out of clients and the
// last start captures.
TEST_F(Driver, ABurstOfCaptureRestartsOpensOneConnectionAtATime) {
  murvex::testing::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  Session s({"NO_COLOR=1", "DISPLAY=" + xvfb.display()}, dir_ / "err");
  constexpr int kPairs = 1000;
  std::string burst;
  for (int i = 0; i < kPairs; ++i) {
    burst += Session::request_line(2 * i + 1, "start_screen_capture", R"({"displayIndex":0})");
    burst += '\n';
    burst += Session::request_line(2 * i + 2, "stop_screen_capture");
    burst += '\n';
  }
  burst += Session::request_line(2 * kPairs + 1, "start_screen_capture", R"({"displayIndex":0})");
  // Written beside the reading: the answers fill the output pipe before the burst is through.
  std::thread writer([&] { s.send(burst); });
  const json last = s.answer(2 * kPairs + 1);
  writer.join();
  ASSERT_EQ(last["ok"], true) << last;
  ASSERT_TRUE(s.wait_events("screen-frame", 1)) << "the last start captures nothing";
  EXPECT_EQ(s.request(2 * kPairs + 2, "stop_screen_capture")["ok"], true);
  const Output r = s.finish(dir_ / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Maximum number of clients"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("Failed to"), std::string::npos) << r.err.substr(0, 2000);
  size_t started = 0;
  for (const auto& l : r.logs()) started += l.find("Capture thread started") != std::string::npos;
  // Only a capture still current when the previous one ended runs at all.
  EXPECT_LT(started, size_t{kPairs} / 4) << "superseded captures ran";
}

}  // namespace
