#include "platform/x11/connection.hpp"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace murvex::platform::x11 {
namespace {

// Both error handlers are process-wide. Never destroyed: a thread can meet a dying server
// while the process is already running its exit handlers.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<::Display*, Connection*>> ours;
  // Lost connections are never closed: they stay ours, so nothing else is given their address.
  std::vector<::Display*> lost;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
  bool installed = false;

  // The newest: a closed connection's address may already belong to a new one.
  Connection* find(::Display* display) const {
    for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
      if (it->first == display) return it->second;
    }
    return nullptr;
  }
  bool is_ours(::Display* display) const {
    return find(display) != nullptr || std::find(lost.begin(), lost.end(), display) != lost.end();
  }
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Xlib's extension libraries keep per-display records in process-wide lists that they change
// while a display is set up and closed; two threads doing that at once corrupt the heap (seen
// as crashes when one capture ends as the next begins). Opening, with every extension the
// layer uses, and closing therefore happen one at a time.
std::mutex& open_close_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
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

void set_up_extensions(::Display* display) {
  int event_base = 0, error_base = 0;
  XShmQueryExtension(display);
  XDamageQueryExtension(display, &event_base, &error_base);
  XFixesQueryExtension(display, &event_base, &error_base);
  XRRQueryExtension(display, &event_base, &error_base);
}

}  // namespace

int on_error(::Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (Connection* c = r.find(display)) {
      ++c->errors_;
      return 0;
    }
    if (r.is_ours(display)) return 0;
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

void install_error_handlers() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.installed) return;
  r.previous = XSetErrorHandler(on_error);
  r.previous_io = XSetIOErrorHandler(on_io_error);
  r.installed = true;
}

std::string open_failure_text() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return "cannot open X display: DISPLAY is not set";
  return std::string("cannot open X display \"") + name + "\"";
}

Result<std::unique_ptr<Connection>> Connection::open() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // Without our handlers the first protocol error would end the process.
    if (!r.installed) return error("the X error handlers are not installed");
  }
  std::lock_guard serial(open_close_mutex());
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return error(open_failure_text());
  std::unique_ptr<Connection> connection(new Connection(display));
  {
    std::lock_guard lock(r.mutex);
    r.ours.emplace_back(display, connection.get());
  }
  XSetIOErrorExitHandler(display, &Connection::on_io_error, connection.get());
  set_up_extensions(display);
  return connection;
}

void Connection::on_io_error(::Display*, void* self) {
  static_cast<Connection*>(self)->lost_.store(true);
}

Connection::~Connection() {
  Registry& r = registry();
  auto forget = [&] {
    auto it = std::find_if(r.ours.begin(), r.ours.end(),
                           [&](const auto& entry) { return entry.second == this; });
    if (it != r.ours.end()) r.ours.erase(it);
  };
  if (lost_.load()) {
    // Xlib cannot close a connection after an I/O error (XCloseDisplay waits forever on its
    // internal lock): release the socket and keep the small structure reachable.
    close(ConnectionNumber(display_));
    std::lock_guard lock(r.mutex);
    forget();
    r.lost.push_back(display_);
    return;
  }
  {
    std::lock_guard serial(open_close_mutex());
    XCloseDisplay(display_);
  }
  std::lock_guard lock(r.mutex);
  forget();
}

}  // namespace murvex::platform::x11
