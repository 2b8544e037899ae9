#pragma once
// A shell writer blocked on a named pipe that has no reader yet: what a refusal of the pipe must
// leave alone. A reader that opens the pipe lets it write "data" and exit 0; a reader that
// closes before it wrote ends it with SIGPIPE.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace murvex::testing {

class FifoWriter {
 public:
  explicit FifoWriter(const std::string& fifo) : fifo_(fifo) {
    const char* argv[] = {"/bin/sh", "-c", "printf data > \"$0\"", fifo_.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  ~FifoWriter() {
    if (pid_ <= 0 || state(std::chrono::milliseconds(0)) != "waiting") return;
    release();
    ::waitpid(pid_, nullptr, 0);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // True once the writer waits in its open for a reader.
  bool blocked() const {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::ifstream wchan("/proc/" + std::to_string(pid_) + "/wchan");
      std::string where;
      wchan >> where;
      if (where == "wait_for_partner" || where == "fifo_open") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Still waiting, or how it ended: "exit N" or "signal N". A writer let go ends at once, so
  // one that has not ended within `grace` was not let go.
  std::string state(std::chrono::milliseconds grace = std::chrono::milliseconds(300)) {
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                                : "signal " + std::to_string(WTERMSIG(st));
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= until) return "waiting";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *status_;
  }

  // Reads what the writer writes: it then ends with "exit 0".
  std::string release() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string got;
    char buf[64];
    // No end of file before the writer has come and gone: until then the pipe only has no data.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 5000) > 0;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  }

 private:
  std::string fifo_;
  pid_t pid_ = -1;
  std::optional<std::string> status_;
};

}  // namespace murvex::testing
