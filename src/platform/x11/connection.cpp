#include "platform/x11/connection.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace murvex::platform::x11 {
namespace {

// The error handler is process-wide; errors on connections that are not ours go to whoever
// had it before (the default handler, or GDK's).
std::mutex registry_mutex;
std::vector<::Display*> our_displays;
XErrorHandler previous_handler = nullptr;

int on_error(::Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    if (std::find(our_displays.begin(), our_displays.end(), display) != our_displays.end()) {
      return 0;
    }
    previous = previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(on_error);
    std::lock_guard lock(registry_mutex);
    previous_handler = previous;
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  install_error_handler();
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  std::unique_ptr<Connection> connection(new Connection(display));
  XSetIOErrorExitHandler(display, &Connection::on_io_error, connection.get());
  std::lock_guard lock(registry_mutex);
  our_displays.push_back(display);
  return connection;
}

void Connection::on_io_error(::Display*, void* self) {
  static_cast<Connection*>(self)->lost_.store(true);
}

Connection::~Connection() {
  XCloseDisplay(display_);
  // One entry only: a connection opened meanwhile may have been given the same address.
  std::lock_guard lock(registry_mutex);
  auto it = std::find(our_displays.begin(), our_displays.end(), display_);
  if (it != our_displays.end()) our_displays.erase(it);
}

}  // namespace murvex::platform::x11
