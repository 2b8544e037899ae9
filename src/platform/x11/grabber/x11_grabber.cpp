#include "platform/x11/grabber/x11_grabber.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib's `Status` macro would rewrite GrabbedFrame::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace murvex::platform::x11 {
namespace {

using capture::GrabbedFrame;

// Xlib's error handlers are process-wide and by default end the process. Ours keep protocol
// errors on our own connections from doing that and pass everybody else's to the handler that
// was there before. Never destroyed: capture threads may use it while the process exits.
class Connection;
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<::Display*, Connection*>> displays;
  XErrorHandler previous_error_handler = nullptr;
  XIOErrorHandler previous_io_handler = nullptr;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

Connection* ours(::Display* d) {
  for (const auto& [display, connection] : registry().displays) {
    if (display == d) return connection;
  }
  return nullptr;
}

void count_error(Connection* c);

int on_error(::Display* d, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    if (Connection* c = ours(d)) {
      count_error(c);
      return 0;
    }
    previous = registry().previous_error_handler;
  }
  return previous ? previous(d, e) : 0;
}

// A lost server: quiet for our connections (the exit handler below marks them lost).
int on_io_error(::Display* d) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    if (ours(d) != nullptr) return 0;
    previous = registry().previous_io_handler;
  }
  return previous ? previous(d) : 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler e = XSetErrorHandler(on_error);
    XIOErrorHandler io = XSetIOErrorHandler(on_io_error);
    std::lock_guard lock(registry().mutex);
    registry().previous_error_handler = e;
    registry().previous_io_handler = io;
  });
}

// One connection of our own, used by one thread at a time.
class Connection {
 public:
  static std::unique_ptr<Connection> open(std::string& why) {
    install_handlers();
    ::Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
      const char* name = XDisplayName(nullptr);
      why = std::string("cannot open X display ") + (name && *name ? name : "(DISPLAY not set)");
      return nullptr;
    }
    std::unique_ptr<Connection> c(new Connection(d));
    {
      std::lock_guard lock(registry().mutex);
      registry().displays.emplace_back(d, c.get());
    }
    XSetIOErrorExitHandler(d, &Connection::on_lost, c.get());
    return c;
  }
  ~Connection() {
    XCloseDisplay(display_);
    std::lock_guard lock(registry().mutex);
    auto& ds = registry().displays;
    auto it = std::find_if(ds.begin(), ds.end(), [&](auto& e) { return e.first == display_; });
    if (it != ds.end()) ds.erase(it);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return display_; }
  bool lost() const { return lost_.load(); }
  // Protocol errors the server sent for our requests so far; read after an XSync.
  unsigned long errors() const { return errors_.load(); }

 private:
  explicit Connection(::Display* d) : display_(d) {}
  static void on_lost(::Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }

  friend void count_error(Connection* c);
  ::Display* display_;
  std::atomic<bool> lost_{false};
  std::atomic<unsigned long> errors_{0};
};

void count_error(Connection* c) { ++c->errors_; }

const char* kLost = "X connection lost";

class X11Capturer final : public capture::Capturer {
 public:
  X11Capturer(std::unique_ptr<Connection> c, const capture::Display& d)
      : conn_(std::move(c)),
        x_(d.left),
        y_(d.top),
        width_(static_cast<unsigned>(d.right - d.left)),
        height_(static_cast<unsigned>(d.bottom - d.top)) {
    ::Display* dpy = conn_->get();
    root_ = DefaultRootWindow(dpy);
    setup_shm();
    int event_base = 0, error_base = 0;
    if (XDamageQueryExtension(dpy, &event_base, &error_base)) {
      damage_event_ = event_base + XDamageNotify;
      damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
      // Damage covers the whole root; the parts are checked against this display only.
      int fixes_event = 0, fixes_error = 0;
      if (XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
        parts_ = XFixesCreateRegion(dpy, nullptr, 0);
      }
    }
    XSync(dpy, False);
  }

  ~X11Capturer() override {
    if (!conn_->lost()) {
      ::Display* dpy = conn_->get();
      if (damage_ != 0) XDamageDestroy(dpy, damage_);
      if (parts_ != 0) XFixesDestroyRegion(dpy, parts_);
      if (pixmap_ != 0) XFreePixmap(dpy, pixmap_);
      if (shm_image_ != nullptr) XShmDetach(dpy, &shm_);
      XSync(dpy, False);
    }
    // Also on a lost server: Xlib sends nothing then, but the GC's memory is still ours.
    if (gc_ != nullptr) XFreeGC(conn_->get(), gc_);
    if (shm_image_ != nullptr) XDestroyImage(shm_image_);
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(shm_.shmaddr);
    }
    if (image_ != nullptr) XDestroyImage(image_);
  }

  GrabbedFrame grab() override {
    GrabbedFrame f;
    ::Display* dpy = conn_->get();
    if (conn_->lost()) return error(kLost);
    // Whether `parts_` holds everything drawn since the last grab, and is a small part of the
    // display: copying it alone is then cheaper than reading the whole image.
    bool partial = false;
    if (damage_ != 0) {
      // Only what already arrived: no round trip when nothing changed.
      bool changed = first_;
      while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == damage_event_) changed = true;
      }
      if (conn_->lost()) return error(kLost);
      if (changed && !first_ && parts_ != 0) {
        XDamageSubtract(dpy, damage_, None, parts_);
        const uint64_t area = damaged_area(dpy);
        changed = area > 0;
        partial = area * 2 < uint64_t{width_} * height_;
        if (conn_->lost()) return error(kLost);
      } else if (changed) {
        XDamageSubtract(dpy, damage_, None, None);
      }
      if (!changed) {
        f.status = GrabbedFrame::Status::WouldBlock;
        return f;
      }
    }
    first_ = false;

    XImage* img = nullptr;
    if (pixmap_ != 0 && partial) {
      // The segment keeps the last frame: the server copies only what was drawn since.
      XFixesSetGCClipRegion(dpy, gc_, -x_, -y_, parts_);
      const unsigned long errors = conn_->errors();
      XCopyArea(dpy, root_, pixmap_, gc_, x_, y_, width_, height_, 0, 0);
      XSync(dpy, False);
      if (conn_->lost()) return error(kLost);
      if (conn_->errors() != errors) return error("copying the screen failed");
      img = shm_image_;
    } else if (shm_image_ != nullptr) {
      if (!XShmGetImage(dpy, root_, shm_image_, x_, y_, AllPlanes)) {
        return error(conn_->lost() ? kLost : "XShmGetImage failed");
      }
      img = shm_image_;
    } else {
      if (image_ != nullptr) XDestroyImage(image_);
      image_ = XGetImage(dpy, root_, x_, y_, width_, height_, AllPlanes, ZPixmap);
      if (image_ == nullptr) return error(conn_->lost() ? kLost : "XGetImage failed");
      img = image_;
    }
    if (img->bits_per_pixel != 32) return error("unsupported pixel format");
    f.status = GrabbedFrame::Status::Frame;
    f.data = reinterpret_cast<const uint8_t*>(img->data);
    f.pitch = static_cast<size_t>(img->bytes_per_line);
    f.size = f.pitch * static_cast<size_t>(img->height);
    return f;
  }

 private:
  static GrabbedFrame error(std::string text) {
    GrabbedFrame f;
    f.status = GrabbedFrame::Status::Error;
    f.error = std::move(text);
    return f;
  }

  // How much of this display the damage just taken out of the root covers, in pixels. The
  // region's rectangles do not overlap.
  uint64_t damaged_area(::Display* dpy) {
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, parts_, &n);
    uint64_t area = 0;
    for (int i = 0; i < n; ++i) {
      const XRectangle& r = rects[i];
      const int left = std::max<int>(r.x, x_), right = std::min<int>(r.x + r.width, x_ + width_);
      const int top = std::max<int>(r.y, y_), bottom = std::min<int>(r.y + r.height, y_ + height_);
      if (left < right && top < bottom) area += uint64_t(right - left) * uint64_t(bottom - top);
    }
    if (rects != nullptr) XFree(rects);
    return area;
  }

  // XShm when the server offers it and the segment can be attached; otherwise XGetImage.
  void setup_shm() {
    ::Display* dpy = conn_->get();
    if (!XShmQueryExtension(dpy)) return;
    const int screen = DefaultScreen(dpy);
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                  ZPixmap, nullptr, &shm_, width_, height_);
    if (img == nullptr) return;
    const size_t bytes = static_cast<size_t>(img->bytes_per_line) * img->height;
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal now: it goes away with the last detach, also if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = nullptr;
      XDestroyImage(img);
      return;
    }
    img->data = shm_.shmaddr;
    shm_.readOnly = False;
    if (!XShmAttach(dpy, &shm_)) {
      XDestroyImage(img);
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
      return;
    }
    XSync(dpy, False);
    // A server that cannot reach the segment (another host) fails the first grab.
    if (!XShmGetImage(dpy, root_, img, x_, y_, AllPlanes)) {
      XShmDetach(dpy, &shm_);
      XSync(dpy, False);
      XDestroyImage(img);
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
      return;
    }
    shm_image_ = img;
    setup_pixmap();
  }

  // A pixmap over the same segment, when the server shares pixmaps with the image's row
  // layout: later grabs then copy only the damaged parts into it.
  void setup_pixmap() {
    ::Display* dpy = conn_->get();
    int major = 0, minor = 0;
    Bool shared_pixmaps = False;
    if (!XShmQueryVersion(dpy, &major, &minor, &shared_pixmaps) || !shared_pixmaps) return;
    if (XShmPixmapFormat(dpy) != ZPixmap) return;
    if (static_cast<size_t>(shm_image_->bytes_per_line) != size_t{width_} * 4) return;
    const int screen = DefaultScreen(dpy);
    const unsigned long errors = conn_->errors();
    pixmap_ = XShmCreatePixmap(dpy, root_, shm_.shmaddr, &shm_, width_, height_,
                               static_cast<unsigned>(DefaultDepth(dpy, screen)));
    XGCValues v{};
    v.subwindow_mode = IncludeInferiors;  // windows on the screen, as the image shows them
    v.graphics_exposures = False;
    gc_ = XCreateGC(dpy, pixmap_, GCSubwindowMode | GCGraphicsExposures, &v);
    XSync(dpy, False);
    if (conn_->errors() != errors) {
      // Refused: grabs read the whole image instead.
      XFreeGC(dpy, gc_);
      XFreePixmap(dpy, pixmap_);
      XSync(dpy, False);
      gc_ = nullptr;
      pixmap_ = 0;
    }
  }

  std::unique_ptr<Connection> conn_;
  ::Window root_ = 0;
  int x_, y_;
  unsigned width_, height_;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
  XImage* image_ = nullptr;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  int damage_event_ = -1;
  bool first_ = true;
};

class X11Grabber final : public capture::Grabber {
 public:
  Result<std::vector<capture::Display>> list_displays() override {
    std::string why;
    auto conn = Connection::open(why);
    if (!conn) return murvex::error(why);
    ::Display* dpy = conn->get();
    const ::Window root = DefaultRootWindow(dpy);
    std::vector<capture::Display> out;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
      for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        out.push_back({m.x, m.y, m.x + m.width, m.y + m.height});
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    if (out.empty()) {
      const int screen = DefaultScreen(dpy);
      out.push_back({0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
    }
    if (conn->lost()) return murvex::error(kLost);
    return out;
  }

  Result<std::unique_ptr<capture::Capturer>> create_capturer(
      const capture::Display& display) override {
    if (display.right <= display.left || display.bottom <= display.top) {
      return murvex::error("empty display rectangle");
    }
    std::string why;
    auto conn = Connection::open(why);
    if (!conn) return murvex::error(why);
    ::Display* dpy = conn->get();
    const int screen = DefaultScreen(dpy);
    if (display.left < 0 || display.top < 0 || display.right > DisplayWidth(dpy, screen) ||
        display.bottom > DisplayHeight(dpy, screen)) {
      return murvex::error("display rectangle outside the screen");
    }
    int formats = 0;
    bool ok = false;
    if (XPixmapFormatValues* pf = XListPixmapFormats(dpy, &formats)) {
      for (int i = 0; i < formats; ++i) {
        if (pf[i].depth == DefaultDepth(dpy, screen)) ok = pf[i].bits_per_pixel == 32;
      }
      XFree(pf);
    }
    if (!ok) return murvex::error("unsupported pixel format: the screen is not 32 bits a pixel");
    std::unique_ptr<capture::Capturer> c(new X11Capturer(std::move(conn), display));
    return c;
  }
};

}  // namespace

std::shared_ptr<capture::Grabber> make_grabber() { return std::make_shared<X11Grabber>(); }

}  // namespace murvex::platform::x11
