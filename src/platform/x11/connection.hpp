#pragma once
// A private X connection for one piece of the platform layer, never GTK's.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>

namespace murvex::platform::x11 {

// Protocol errors on our connections are swallowed (a requestor window can vanish in the
// middle of a transfer), and a lost server marks the connection lost instead of exiting the
// process. Each connection is used by one thread at a time.
class Connection {
 public:
  // The display named by DISPLAY; nullptr when it cannot be opened.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return display_; }
  // True once the server went away; only closing is safe then.
  bool lost() const { return lost_.load(); }

 private:
  explicit Connection(::Display* display) : display_(display) {}
  static void on_io_error(::Display* display, void* self);

  ::Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace murvex::platform::x11
