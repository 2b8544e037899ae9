#include "platform/x11/grabber.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
// Xlib's `Status` macro would rewrite GrabbedFrame::Status.
#undef Status

#include <algorithm>
#include <string>
#include <vector>

#include "platform/x11/connection.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/resources.hpp"

namespace murvex::platform::x11 {
namespace {

using capture::GrabbedFrame;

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
      damage_ = Damage_(*conn_, XDamageCreate(dpy, root_, XDamageReportNonEmpty));
      // Damage covers the whole root; the parts are checked against this display only.
      int fixes_event = 0, fixes_error = 0;
      if (XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
        parts_ = Region_(*conn_, XFixesCreateRegion(dpy, nullptr, 0));
      }
    }
    XSync(dpy, False);
  }

  GrabbedFrame grab() override {
    GrabbedFrame f;
    ::Display* dpy = conn_->get();
    if (conn_->lost()) return error(kLost);
    // Whether `parts_` holds everything drawn since the last grab, and is a small part of the
    // display: copying it alone is then cheaper than reading the whole image.
    bool partial = false;
    if (damage_) {
      // Only what already arrived: no round trip when nothing changed.
      bool changed = first_;
      while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == damage_event_) changed = true;
      }
      if (conn_->lost()) return error(kLost);
      if (changed && !first_ && parts_) {
        XDamageSubtract(dpy, damage_.get(), None, parts_.get());
        const uint64_t area = damaged_area(dpy);
        changed = area > 0;
        partial = area * 2 < uint64_t{width_} * height_;
        if (conn_->lost()) return error(kLost);
      } else if (changed) {
        XDamageSubtract(dpy, damage_.get(), None, None);
      }
      if (!changed) {
        f.status = GrabbedFrame::Status::WouldBlock;
        return f;
      }
    }
    first_ = false;

    XImage* img = nullptr;
    if (pixmap_ && partial) {
      // The segment keeps the last frame: the server copies only what was drawn since.
      XFixesSetGCClipRegion(dpy, gc_.get(), -x_, -y_, parts_.get());
      const unsigned long errors = conn_->errors();
      XCopyArea(dpy, root_, pixmap_.get(), gc_.get(), x_, y_, width_, height_, 0, 0);
      XSync(dpy, False);
      if (conn_->lost()) return error(kLost);
      if (conn_->errors() != errors) return error("copying the screen failed");
      img = shm_image_.get();
    } else if (shm_image_) {
      if (!XShmGetImage(dpy, root_, shm_image_.get(), x_, y_, AllPlanes)) {
        return error(conn_->lost() ? kLost : "XShmGetImage failed");
      }
      img = shm_image_.get();
    } else {
      image_.reset(XGetImage(dpy, root_, x_, y_, width_, height_, AllPlanes, ZPixmap));
      if (!image_) return error(conn_->lost() ? kLost : "XGetImage failed");
      img = image_.get();
    }
    if (img->bits_per_pixel != 32) return error("unsupported pixel format");
    f.status = GrabbedFrame::Status::Frame;
    f.data = reinterpret_cast<const uint8_t*>(img->data);
    f.pitch = static_cast<size_t>(img->bytes_per_line);
    f.size = f.pitch * static_cast<size_t>(img->height);
    return f;
  }

 private:
  using Damage_ = Owned<Damage, XDamageDestroy>;
  using Region_ = Owned<XserverRegion, XFixesDestroyRegion>;
  using Pixmap_ = Owned<Pixmap, XFreePixmap>;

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
    XPtr<XRectangle> rects(XFixesFetchRegion(dpy, parts_.get(), &n));
    uint64_t area = 0;
    for (int i = 0; i < n; ++i) {
      const XRectangle& r = rects.get()[i];
      const int left = std::max<int>(r.x, x_), right = std::min<int>(r.x + r.width, x_ + width_);
      const int top = std::max<int>(r.y, y_), bottom = std::min<int>(r.y + r.height, y_ + height_);
      if (left < right && top < bottom) area += uint64_t(right - left) * uint64_t(bottom - top);
    }
    return area;
  }

  // XShm when the server offers it and the segment can be attached; otherwise XGetImage.
  void setup_shm() {
    ::Display* dpy = conn_->get();
    if (!XShmQueryExtension(dpy)) return;
    const int screen = DefaultScreen(dpy);
    ImagePtr img(XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                 ZPixmap, nullptr, shm_.info(), width_, height_));
    if (!img) return;
    const size_t bytes = static_cast<size_t>(img->bytes_per_line) * img->height;
    if (!shm_.create(bytes)) return;
    img->data = shm_.address();
    if (!shm_.attach(*conn_)) return;
    // A server that cannot reach the segment (another host) fails the first grab.
    if (!XShmGetImage(dpy, root_, img.get(), x_, y_, AllPlanes)) {
      shm_.detach_from_server();
      return;
    }
    shm_image_ = std::move(img);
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
    Pixmap_ pixmap(*conn_,
                   XShmCreatePixmap(dpy, root_, shm_.address(), shm_.info(), width_, height_,
                                    static_cast<unsigned>(DefaultDepth(dpy, screen))));
    XGCValues v{};
    v.subwindow_mode = IncludeInferiors;  // windows on the screen, as the image shows them
    v.graphics_exposures = False;
    GcPtr gc(XCreateGC(dpy, pixmap.get(), GCSubwindowMode | GCGraphicsExposures, &v),
             GcDeleter{conn_.get()});
    XSync(dpy, False);
    // Refused: grabs read the whole image instead.
    if (conn_->errors() != errors) return;
    pixmap_ = std::move(pixmap);
    gc_ = std::move(gc);
  }

  // Released in the reverse order: server resources first, then the segment, the connection
  // last.
  std::unique_ptr<Connection> conn_;
  ::Window root_ = 0;
  int x_, y_;
  unsigned width_, height_;
  ShmSegment shm_;
  ImagePtr shm_image_;
  Pixmap_ pixmap_;
  GcPtr gc_{nullptr, GcDeleter{nullptr}};
  Damage_ damage_;
  Region_ parts_;
  ImagePtr image_;
  int damage_event_ = -1;
  bool first_ = true;
};

class X11Grabber final : public capture::Grabber {
 public:
  Result<std::vector<capture::Display>> list_displays() override {
    auto conn = Connection::open();
    if (!conn) return murvex::error(conn.error());
    const auto monitors = read_monitors(*conn.value());
    if (!monitors) return murvex::error(kLost);
    std::vector<capture::Display> out;
    out.reserve(monitors->size());
    for (const MonitorInfo& m : *monitors) {
      out.push_back(
          {m.x, m.y, m.x + static_cast<int32_t>(m.width), m.y + static_cast<int32_t>(m.height)});
    }
    return out;
  }

  Result<std::unique_ptr<capture::Capturer>> create_capturer(
      const capture::Display& display) override {
    if (display.right <= display.left || display.bottom <= display.top) {
      return murvex::error("empty display rectangle");
    }
    auto conn = Connection::open();
    if (!conn) return murvex::error(conn.error());
    ::Display* dpy = conn.value()->get();
    const int screen = DefaultScreen(dpy);
    if (display.left < 0 || display.top < 0 || display.right > DisplayWidth(dpy, screen) ||
        display.bottom > DisplayHeight(dpy, screen)) {
      return murvex::error("display rectangle outside the screen");
    }
    int formats = 0;
    bool ok = false;
    if (XPtr<XPixmapFormatValues> pf{XListPixmapFormats(dpy, &formats)}) {
      for (int i = 0; i < formats; ++i) {
        if (pf.get()[i].depth == DefaultDepth(dpy, screen)) ok = pf.get()[i].bits_per_pixel == 32;
      }
    }
    if (!ok) return murvex::error("unsupported pixel format: the screen is not 32 bits a pixel");
    std::unique_ptr<capture::Capturer> c(new X11Capturer(std::move(conn.value()), display));
    return c;
  }
};

}  // namespace

std::shared_ptr<capture::Grabber> make_grabber() { return std::make_shared<X11Grabber>(); }

}  // namespace murvex::platform::x11
