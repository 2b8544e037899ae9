#pragma once
// Small X11 and process helpers for tests that run against a private Xvfb.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace murvex::testing {

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A file holding exactly `bytes`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/murvex-test-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) close(fd);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The test's own connection: looks at the selection owner and plays other clients.
class TestDisplay {
 public:
  TestDisplay() : d_(XOpenDisplay(nullptr)) {}
  ~TestDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  bool ok() const { return d_ != nullptr; }
  ::Display* get() const { return d_; }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  Window owner() { return XGetSelectionOwner(d_, atom("CLIPBOARD")); }

  // Any client may give the selection up to nobody.
  void clear_clipboard() {
    XSetSelectionOwner(d_, atom("CLIPBOARD"), None, CurrentTime);
    XSync(d_, False);
  }

  // Waits (bounded) until the owner is no longer `previous`; true when it changed.
  bool wait_owner_change(Window previous) {
    for (int i = 0; i < 500; ++i) {
      if (owner() != previous) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A window that takes CLIPBOARD and, since nobody reads this connection's events, never
  // answers a request for it.
  Window take_clipboard_and_stay_silent() {
    const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, atom("CLIPBOARD"), w, CurrentTime);
    XSync(d_, False);
    return w;
  }
  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }

  // The root window's resource database text; nullptr removes it.
  void set_resources(const char* text) {
    const Window root = DefaultRootWindow(d_);
    if (text == nullptr) {
      XDeleteProperty(d_, root, XA_RESOURCE_MANAGER);
    } else {
      XChangeProperty(d_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text),
                      static_cast<int>(std::char_traits<char>::length(text)));
    }
    XSync(d_, False);
  }

 private:
  ::Display* d_;
};

// The folder of the running test program, where its helper programs are.
inline std::string program_dir() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace murvex::testing
