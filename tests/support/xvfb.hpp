#pragma once
// A private Xvfb server for one test program: started on a free display number with -noreset
// (so it keeps its screen when the last client leaves), DISPLAY pointed at it, stopped at exit.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace murvex::testing {

class Xvfb {
 public:
  // `screen` like "1920x1080x24".
  explicit Xvfb(const std::string& screen = "1920x1080x24") {
    for (int n = 90 + static_cast<int>(getpid() % 300); n < 1000; ++n) {
      const std::string num = std::to_string(n);
      const std::string lock = std::string("/tmp/.X").append(num).append("-lock");
      struct stat st{};
      if (stat(lock.c_str(), &st) == 0) continue;
      display_ = std::string(":").append(num);
      pid_ = fork();
      if (pid_ == 0) {
        execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", screen.c_str(), "-noreset",
               "-nolisten", "tcp", "+extension", "RANDR", static_cast<char*>(nullptr));
        _exit(127);
      }
      const std::string sock = std::string("/tmp/.X11-unix/X").append(num);
      for (int i = 0; i < 200; ++i) {
        if (stat(sock.c_str(), &st) == 0) break;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (pid_ > 0) {
        setenv("DISPLAY", display_.c_str(), 1);
        return;
      }
    }
    display_.clear();
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace murvex::testing
