// Paints a known pattern on the root window of $DISPLAY and keeps one corner block
// changing, so a capture of that screen always has new frames and its picture can be
// checked pixel by pixel.
//
// usage: pattern_painter BLOCK TICK_MS
//   The screen is tiled with BLOCK x BLOCK squares; the square in column bx, row by has the
//   colour pattern_colour(bx, by) below (murvex_e2e.py holds the same formula). The
//   bottom-right square flips between black and white every TICK_MS milliseconds.
//   "ready" is printed once the pattern is on the screen. The painter runs until it is
//   killed or its X server goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

unsigned long pattern_colour(int bx, int by) {
  const unsigned long r = 32 + (bx * 53 + by * 11) % 192;
  const unsigned long g = 32 + (by * 97 + bx * 29) % 192;
  const unsigned long b = 32 + ((bx + by) * 71) % 192;
  return (r << 16) | (g << 8) | b;
}

int usage() {
  std::fputs("usage: pattern_painter BLOCK TICK_MS\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const int block = std::atoi(argv[1]);
  const int tick_ms = std::atoi(argv[2]);
  if (block < 8 || tick_ms < 1) return usage();

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("pattern_painter: cannot open the display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  // The pixel values below are written as 0xRRGGBB.
  if (DefaultDepth(dpy, screen) != 24 || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    std::fputs("pattern_painter: needs a 24-bit RGB screen\n", stderr);
    return 1;
  }
  const Window root = RootWindow(dpy, screen);
  const int width = DisplayWidth(dpy, screen);
  const int height = DisplayHeight(dpy, screen);

  // The pattern is the root's background, so the server repaints it wherever a window
  // uncovers it.
  const Pixmap pattern =
      XCreatePixmap(dpy, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
  GC gc = XCreateGC(dpy, pattern, 0, nullptr);
  for (int by = 0; by * block < height; ++by) {
    for (int bx = 0; bx * block < width; ++bx) {
      XSetForeground(dpy, gc, pattern_colour(bx, by));
      XFillRectangle(dpy, pattern, gc, bx * block, by * block, static_cast<unsigned>(block),
                     static_cast<unsigned>(block));
    }
  }
  XSetWindowBackgroundPixmap(dpy, root, pattern);
  XClearWindow(dpy, root);
  XSync(dpy, False);
  std::puts("ready");
  std::fflush(stdout);

  GC root_gc = XCreateGC(dpy, root, 0, nullptr);
  const int tx = ((width - 1) / block) * block;
  const int ty = ((height - 1) / block) * block;
  for (unsigned long n = 0;; ++n) {
    XSetForeground(dpy, root_gc, n % 2 ? 0xffffff : 0x000000);
    XFillRectangle(dpy, root, root_gc, tx, ty, static_cast<unsigned>(width - tx),
                   static_cast<unsigned>(height - ty));
    // XSync fails the process through the default error handler once the server is gone.
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
  }
}
