// Clipboard commands against an owner that never answers, through murvex-invoke (the real
// command table and runtime): they must not fill the worker pool, so a command queued behind
// many of them is answered while the one holding the clipboard still waits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"
#include "x11_test_util.hpp"

namespace {

using nlohmann::json;

const std::string kHeldByOther =
    "Clipboard access failed: The native clipboard is not accessible due to being held by "
    "another party.";

struct Answer {
  json line;
  std::chrono::steady_clock::time_point at;
};

// Runs murvex-invoke on `input` and returns its answer lines in the order they came.
std::vector<Answer> invoke(const std::string& input) {
  const char* bin_dir = std::getenv("MURVEX_BIN_DIR");
  const std::string bin = std::string(bin_dir ? bin_dir : ".") + "/murvex-invoke";
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(in[1]);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  [[maybe_unused]] const ssize_t n = write(in[1], input.data(), input.size());
  close(in[1]);

  std::vector<Answer> answers;
  std::string partial;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      ADD_FAILURE() << "murvex-invoke said nothing for 30 s";
      kill(pid, SIGKILL);
      break;
    }
    char buf[65536];
    const ssize_t got = read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    partial.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      const std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (!line.empty() && line[0] == '{') {
        answers.push_back({json::parse(line), std::chrono::steady_clock::now()});
      }
    }
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return answers;
}

TEST(X11ClipboardPool, ACommandQueuedBehindReadsOfASilentOwnerIsNotStarved) {
  const unsigned workers = std::thread::hardware_concurrency();
  if (workers < 2) GTEST_SKIP() << "one worker thread: nothing can pass the holder";
  murvex::testing::Xvfb xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok());
  murvex::testing::TestDisplay other;
  ASSERT_TRUE(other.ok());
  const Window silent = other.take_clipboard_and_stay_silent();
  murvex::testing::TempFile file("twelve bytes");

  // Five reads per worker thread: without a limit they take five seconds of the pool.
  const int reads = static_cast<int>(5 * workers);
  std::string input;
  for (int id = 1; id <= reads; ++id) {
    input += R"({"id":)" + std::to_string(id) +
             R"(,"cmd":"read_clipboard","args":{}})"
             "\n";
  }
  const int info_id = reads + 1;
  input += R"({"id":)" + std::to_string(info_id) + R"(,"cmd":"get_file_info","args":{"path":)" +
           json(file.path()).dump() + "}}\n";
  const std::vector<Answer> answers = invoke(input);
  other.destroy(silent);

  ASSERT_EQ(answers.size(), static_cast<size_t>(info_id));
  size_t info_at = answers.size();
  for (size_t i = 0; i < answers.size(); ++i) {
    const json& a = answers[i].line;
    if (a["id"] == info_id) {
      info_at = i;
      EXPECT_EQ(a["ok"], true) << a.dump();
    } else {
      EXPECT_EQ(a["ok"], false) << a.dump();
      EXPECT_EQ(a["error"], kHeldByOther) << a.dump();
    }
  }
  ASSERT_LT(info_at, answers.size());
  // The read that has the clipboard open answers last, after its wait of about a second for
  // the owner; the file information came while it was still waiting, not seconds later.
  EXPECT_LT(info_at, answers.size() - 1);
  EXPECT_LT(answers[info_at].at - answers.front().at, std::chrono::seconds(1));
}

}  // namespace
