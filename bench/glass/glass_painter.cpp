// Paints a textured screen with a frame code that changes every TICK_MS milliseconds, and
// logs when each code reached the X server's frame buffer.
//
// usage: glass_painter BLOCK X Y TICK_MS LOG
//   The code (glass_screen.hpp) is a row of squares of BLOCK pixels at (X, Y); the rest of the
//   screen carries the fixed texture.
//   After each code is drawn the painter waits for the server (XSync) and appends
//   "COUNTER REALTIME_NS" to LOG. "ready" is printed once the first code is on the screen.
//   It runs until killed or until its X server goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "glass_screen.hpp"

namespace {

using glass::code_bits;
using glass::kCodeBlocks;
using glass::kCounterBits;
using glass::texture;

int usage() {
  std::fputs("usage: glass_painter BLOCK X Y TICK_MS LOG\n", stderr);
  return 2;
}

int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const int block = std::atoi(argv[1]);
  const int code_x = std::atoi(argv[2]);
  const int code_y = std::atoi(argv[3]);
  const int tick_ms = std::atoi(argv[4]);
  if (block < 4 || code_x < 0 || code_y < 0 || tick_ms < 1) return usage();
  FILE* log = std::fopen(argv[5], "w");
  if (!log) {
    std::perror("glass_painter: cannot open the log");
    return 1;
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("glass_painter: cannot open the display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  if (DefaultDepth(dpy, screen) != 24 || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    std::fputs("glass_painter: needs a 24-bit RGB screen\n", stderr);
    return 1;
  }
  const Window root = RootWindow(dpy, screen);
  const int width = DisplayWidth(dpy, screen);
  const int height = DisplayHeight(dpy, screen);
  if (code_x + kCodeBlocks * block > width || code_y + block > height) {
    std::fputs("glass_painter: the code does not fit on the screen\n", stderr);
    return 1;
  }

  // The texture is the root's background, so the server repaints it wherever a window
  // uncovers it.
  const Pixmap background =
      XCreatePixmap(dpy, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
  GC gc = XCreateGC(dpy, background, 0, nullptr);
  XImage* image = XCreateImage(dpy, visual, 24, ZPixmap, 0, nullptr, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  image->data = static_cast<char*>(
      std::malloc(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height)));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) XPutPixel(image, x, y, texture(x, y));
  XPutImage(dpy, background, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(dpy, root, background);
  XClearWindow(dpy, root);

  // Each code is drawn off screen and copied in one request, so no grab sees half of one.
  const unsigned strip_w = static_cast<unsigned>(kCodeBlocks * block);
  const Pixmap strip = XCreatePixmap(dpy, root, strip_w, static_cast<unsigned>(block), 24);
  GC root_gc = XCreateGC(dpy, root, 0, nullptr);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint32_t n = 0;; ++n) {
    const auto bits = code_bits(n & ((1u << kCounterBits) - 1));
    for (int i = 0; i < kCodeBlocks; ++i) {
      XSetForeground(dpy, gc, bits[static_cast<size_t>(i)] ? 0xffffff : 0x000000);
      XFillRectangle(dpy, strip, gc, i * block, 0, static_cast<unsigned>(block),
                     static_cast<unsigned>(block));
    }
    XCopyArea(dpy, strip, root, root_gc, 0, 0, strip_w, static_cast<unsigned>(block), code_x,
              code_y);
    // Once XSync returns the server has written the code into its frame buffer, which is
    // what a grab reads: under Xvfb that is the glass. It fails the process through the
    // default error handler once the server is gone.
    XSync(dpy, False);
    std::fprintf(log, "%u %lld\n", n, static_cast<long long>(now_ns(CLOCK_REALTIME)));
    std::fflush(log);
    if (n == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
    next.tv_nsec += static_cast<long>(tick_ms) * 1000000;
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    // A late tick is drawn at once; the schedule stays on its grid.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
