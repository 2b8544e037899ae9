#pragma once
// A private D-Bus session bus at a given address, and child processes that live as long as
// their object (SIGTERM, then wait).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace murvex::testing {

class Child {
 public:
  Child() = default;
  // Runs `args` (args[0] looked up on PATH) with `keep_fd` left open; -1 keeps none.
  explicit Child(std::vector<std::string> args, int keep_fd = -1) {
    pid_ = fork();
    if (pid_ != 0) return;
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { stop(); }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class SessionBus {
 public:
  // `address` like "unix:path=/tmp/x/bus"; ready once the constructor returns.
  explicit SessionBus(const std::string& address) {
    int fds[2];
    if (pipe(fds) != 0) return;
    daemon_ = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                     "--print-address=" + std::to_string(fds[1])},
                    fds[1]);
    close(fds[1]);
    // The daemon prints its address once it accepts connections.
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(fds[0]);
  }
  bool ok() const { return !address_.empty(); }

 private:
  Child daemon_;
  std::string address_;
};

}  // namespace murvex::testing
