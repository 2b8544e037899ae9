#include "platform/x11/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace murvex::platform::x11 {
namespace {

// Both error handlers are process-wide; errors on connections that are not ours go to
// whoever had them before (Xlib's defaults, which exit, or GDK's). Never destroyed: an owner
// thread can meet a dying server while the process is already running its exit handlers.
struct Registry {
  std::mutex mutex;
  std::vector<::Display*> ours;
  std::vector<::Display*> lost;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;

  bool is_ours(::Display* display) const {
    return std::find(ours.begin(), ours.end(), display) != ours.end();
  }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

int on_error(::Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (r.is_ours(display)) return 0;
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

// Returning lets Xlib go on to the connection's exit handler, which only marks it lost.
int on_io_error(::Display* display) {
  Registry& r = registry();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (r.is_ours(display)) return 0;
    previous = r.previous_io;
  }
  return previous ? previous(display) : 0;
}

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(on_error);
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.previous = previous;
    r.previous_io = previous_io;
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  install_error_handlers();
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  std::unique_ptr<Connection> connection(new Connection(display));
  XSetIOErrorExitHandler(display, &Connection::on_io_error, connection.get());
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.ours.push_back(display);
  return connection;
}

void Connection::on_io_error(::Display*, void* self) {
  static_cast<Connection*>(self)->lost_.store(true);
}

Connection::~Connection() {
  Registry& r = registry();
  if (lost_.load()) {
    // Xlib cannot close a connection after an I/O error (XCloseDisplay waits forever on its
    // internal lock): release the socket and keep the small structure reachable. It stays
    // registered as ours, so nothing else can be given its address.
    close(ConnectionNumber(display_));
    std::lock_guard lock(r.mutex);
    r.lost.push_back(display_);
    return;
  }
  XCloseDisplay(display_);
  // One entry only: a connection opened meanwhile may have been given the same address.
  std::lock_guard lock(r.mutex);
  auto it = std::find(r.ours.begin(), r.ours.end(), display_);
  if (it != r.ours.end()) r.ours.erase(it);
}

}  // namespace murvex::platform::x11
