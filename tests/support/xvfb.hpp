#pragma once
// A private Xvfb that picks its own free display number (-displayfd), so test programs
// running side by side never meet on one server. -noreset keeps the screen when the last
// client leaves. DISPLAY is pointed at it; the server is stopped with the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace murvex::testing {

inline constexpr const char* kMallocTunables =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824";

class Xvfb {
 public:
  // `screen` like "1920x1080x24"; `extra` are further server arguments.
  explicit Xvfb(const std::string& screen = "1920x1080x24", std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Freed pixmaps stay in the server's heap: with glibc's defaults each window-sized one is
    // a fresh mapping faulted in page by page, which made painting a web view cost the server
    // more than everything else it does.
    std::vector<std::string> env_text = {std::string("GLIBC_TUNABLES=") + kMallocTunables};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 15) != "GLIBC_TUNABLES=") env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<std::string> args = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
                                       "-screen",  "0",          screen,
                                       "-noreset", "-nolisten",  "tcp"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvpe("Xvfb", argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    display_ = std::string(":").append(number);
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // For tests that stop and continue the server with signals.
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace murvex::testing
