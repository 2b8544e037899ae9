#pragma once
// Drawing on an Xvfb root window and reading back the frames the capture sent.

#include <X11/Xlib.h>
#include <turbojpeg.h>
// Xlib's `Status` macro would rewrite GrabbedFrame::Status.
#undef Status

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace murvex::capture::testing {

struct Rgb {
  int r, g, b;
};

// Fills rectangles of the root window; every call waits until the server has drawn.
class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  void fill(int x, int y, unsigned w, unsigned h, Rgb c) {
    const ::Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, (unsigned long)((c.r << 16) | (c.g << 8) | c.b));
    XSetSubwindowMode(dpy_, gc, IncludeInferiors);
    XFillRectangle(dpy_, root, gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  // A mapped top-level window painted in one colour; 0 when it cannot be made.
  ::Window window(int x, int y, unsigned w, unsigned h, Rgb c) {
    XSetWindowAttributes a{};
    a.background_pixel = (unsigned long)((c.r << 16) | (c.g << 8) | c.b);
    a.override_redirect = True;
    const ::Window win =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void destroy(::Window win) {
    XDestroyWindow(dpy_, win);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_;
};

struct DecodedFrame {
  uint32_t width = 0, height = 0;  // from the payload
  int jpeg_width = 0, jpeg_height = 0;
  std::vector<uint8_t> rgb;

  Rgb at(int x, int y) const {
    const uint8_t* p = rgb.data() + (size_t(y) * jpeg_width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

inline DecodedFrame decode_payload(const std::string& payload) {
  DecodedFrame f;
  const auto j = nlohmann::json::parse(payload);
  f.width = j.at("width").get<uint32_t>();
  f.height = j.at("height").get<uint32_t>();
  const auto jpeg = j.at("data").get<std::vector<uint8_t>>();
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &f.jpeg_width, &f.jpeg_height, &sub, &cs) ==
      0) {
    f.rgb.resize(size_t(f.jpeg_width) * f.jpeg_height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), f.rgb.data(), f.jpeg_width, 0, f.jpeg_height,
                      TJPF_RGB, 0) != 0) {
      f.rgb.clear();
    }
  }
  tjDestroy(tj);
  return f;
}

// JPEG at quality 50 keeps flat areas close to their colour.
inline bool near(Rgb a, Rgb b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

template <class F>
bool eventually(F done, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace murvex::capture::testing
