#pragma once
// The one kind of X connection the platform layer uses (grabber, monitors, clipboard), never
// GTK's.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace murvex::platform::x11 {

// Installs the process-wide error handlers that keep errors on our connections from ending
// the process; errors on other connections go to the handlers that were there before. Call it
// once on the main thread at start-up, after the toolkit opened its display: the toolkit sets
// its own handlers while it starts, and restores whatever was there when it ends an error
// trap, so installing from another thread later could be undone.
void install_error_handlers();

// Protocol errors on a connection are counted and otherwise swallowed (a requestor window can
// vanish in the middle of a transfer); a lost server marks the connection lost instead of
// exiting the process. Each connection is used by one thread at a time.
class Connection {
 public:
  // The display named by DISPLAY, with the extensions the layer uses set up; the error says
  // why it cannot be opened.
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return display_; }
  // True once the server went away; only closing is safe then.
  bool lost() const { return lost_.load(); }
  // Protocol errors the server sent for this connection's requests so far; read after XSync.
  unsigned long errors() const { return errors_.load(); }

 private:
  explicit Connection(::Display* display) : display_(display) {}
  static void on_io_error(::Display* display, void* self);
  friend int on_error(::Display* display, XErrorEvent* event);

  ::Display* display_;
  std::atomic<bool> lost_{false};
  std::atomic<unsigned long> errors_{0};
};

// "cannot open X display …" for the display named by DISPLAY.
std::string open_failure_text();

}  // namespace murvex::platform::x11
