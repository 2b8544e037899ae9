// The frame pipeline from a grabbed image to the "screen-frame" payload, with and without
// the X11 grab, and the capture thread's processor share on a screen changing 30 times a second.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <turbojpeg.h>
#include <unistd.h>
#undef Status

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/allocator.hpp"
#include "capture/capture.hpp"
#include "capture/control.hpp"
#include "capture/jpeg.hpp"
#include "capture/pipeline.hpp"
#include "capture/scale.hpp"
#include "json/writer.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/grabber.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace murvex;
using namespace std::chrono_literals;

// A desktop-like B,G,R,X picture: a gradient wallpaper, windows with title bars, and lines of
// text made of a small set of glyphs. `variant` moves the windows so that frames differ; five
// windows cover most of the screen, two leave much of the wallpaper.
std::vector<uint8_t> desktop(uint32_t w, uint32_t h, int variant = 0, uint32_t windows = 5) {
  // The size is computed in size_t so that w*h*4 cannot wrap in 32 bits; every pixel is 4 bytes in
  // B,G,R,X order, and the X byte is left 0.
  std::vector<uint8_t> img(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.data() + (size_t{y} * w + x) * 4;
      // Blue rises from 120 at the top to just under 220 at the bottom, green from 60 to under 140
      // across, red from 40 to under 100 along the diagonal; e.g. y = h/2 gives blue 170.
      p[0] = static_cast<uint8_t>(120 + 100 * y / h);
      p[1] = static_cast<uint8_t>(60 + 80 * x / w);
      p[2] = static_cast<uint8_t>(40 + 60 * (x + y) / (w + h));
      p[3] = 0;
    }
  }
  // 32 glyphs of 6x10 pixels in cells of 8x16.
  std::mt19937 rng(42);
  // Each glyph is a 60-bit mask, one bit per pixel of a 6x10 box, read as bit gy*6+gx; the fixed
  // seed draws the same glyphs, and so the same picture, on every run.
  std::vector<uint64_t> glyphs(32);
  for (auto& g : glyphs) g = (uint64_t{rng()} << 32 | rng()) & ((uint64_t{1} << 60) - 1);
  for (uint32_t k = 0; k < windows; ++k) {
    // Each window is a third of the screen wide and half of it high. The modulo keeps it inside
    // the screen, e.g. w=1920, 5 windows, k=1: x0 = 384, and with variant 1 it becomes 391.
    const uint32_t ww = w / 3, wh = h / 2;
    const uint32_t x0 = (k * w / windows + variant * 7) % (w - ww);
    const uint32_t y0 = (k * h / (windows + 2) + variant * 5) % (h - wh);
    for (uint32_t y = y0; y < y0 + wh; ++y) {
      for (uint32_t x = x0; x < x0 + ww; ++x) {
        uint8_t* p = img.data() + (size_t{y} * w + x) * 4;
        const uint32_t ty = y - y0, tx = x - x0;
        // The top 30 rows of a window are its solid title bar.
        if (ty < 30) {
          p[0] = 90, p[1] = 60, p[2] = 50;
          continue;
        }
        const uint32_t line = (ty - 30) / 16, cell = tx / 8, gy = (ty - 30) % 16, gx = tx % 8;
        // An 8-pixel margin on each side stays blank, and a block of nine cells is left empty
        // wherever (line*7 + cell/9) % 11 is 0.
        const bool in_text = tx > 8 && tx + 8 < ww && (line * 7 + cell / 9) % 11 != 0;
        const uint64_t g = glyphs[(line * 31 + cell * 17) % glyphs.size()];
        // Ink needs a set glyph bit inside the 6x10 box; every ninth cell is a space between words
        // and every fifth line is blank.
        const bool ink = in_text && gx < 6 && gy < 10 && (g >> (gy * 6 + gx) & 1) &&
                         (cell % 9) != 8 && line % 5 != 4;
        // Dark ink on a near-white window body.
        const uint8_t v = ink ? 30 : 248;
        p[0] = v, p[1] = v, p[2] = v;
      }
    }
  }
  return img;
}

// One fixed frame goes through the pipeline on each iteration; the counters report the sizes from
// the last frame processed.
void pipeline(benchmark::State& state, uint32_t w, uint32_t h, unsigned scale_threads,
              uint32_t windows = 5) {
  const auto img = desktop(w, h, 0, windows);
  capture::FramePipeline p(scale_threads);
  size_t payload = 0;
  for (auto _ : state) {
    // The pitch is w*4 because desktop() packs its rows with no padding.
    auto out = p.process(img.data(), img.size(), size_t{w} * 4, w, h);
    if (!out) state.SkipWithError("frame dropped");
    payload = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["jpeg_KB"] = static_cast<double>(p.jpeg_size()) / 1024;
  state.counters["payload_KB"] = static_cast<double>(payload) / 1024;
}

// The pipeline's steps alone.
void downscale(benchmark::State& state, uint32_t w, uint32_t h, unsigned threads) {
  const auto img = desktop(w, h);
  // The output buffer is sized for the dimensions encoded_size gives for this screen, which are
  // the ones resize is asked to produce.
  const auto out = capture::encoded_size(w, h);
  std::vector<uint8_t> dst(size_t{out.width} * out.height * 4);
  capture::Downscaler s(threads);
  for (auto _ : state) {
    s.resize(img.data(), w, h, size_t{w} * 4, dst.data(), out.width, out.height);
    benchmark::DoNotOptimize(dst.data());
  }
}

void jpeg_and_json(benchmark::State& state, bool json) {
  const auto img = desktop(1920, 1080);
  capture::FramePipeline p(1);
  auto first = p.process(img.data(), img.size(), 1920 * 4, 1920, 1080);
  // A copy of the encoder's output, taken once, so that the JSON branch writes the same JPEG bytes
  // on every iteration.
  const std::vector<uint8_t> jpeg(p.jpeg_data(), p.jpeg_data() + p.jpeg_size());
  for (auto _ : state) {
    if (json) {
      std::string s;
      // Each byte writes at most three digits and a comma, so 4 characters per byte plus some room
      // for the brackets is enough.
      s.reserve(jpeg.size() * 4 + 64);
      json::append_bytes(s, jpeg);
      benchmark::DoNotOptimize(s);
    } else {
      auto out = p.process(img.data(), img.size(), 1920 * 4, 1920, 1080);
      benchmark::DoNotOptimize(out);
    }
  }
}

// The JPEG step alone: ours, and TurboJPEG's own conversion from B,G,R,X for comparison.
void jpeg_only(benchmark::State& state, bool ours, uint32_t windows) {
  const auto img = desktop(1920, 1080, 0, windows);
  capture::JpegEncoder e;
  tjhandle tj = tjInitCompress();
  // tjBufSize gives the largest JPEG a 1920x1080 4:2:0 frame can need, so with TJFLAG_NOREALLOC
  // the one buffer allocated here serves every call.
  const unsigned long capacity = tjBufSize(1920, 1080, TJSAMP_420);
  unsigned char* out = tjAlloc(static_cast<int>(capacity));
  for (auto _ : state) {
    if (ours) {
      e.encode(img.data(), 1920, 1080, 1920 * 4, capture::kJpegQuality);
    } else {
      // tjCompress2 writes the compressed size back through this value, so it is reset to the
      // capacity before each call.
      unsigned long size = capacity;
      tjCompress2(tj, img.data(), 1920, 1920 * 4, 1080, TJPF_BGRX, &out, &size, TJSAMP_420,
                  capture::kJpegQuality, TJFLAG_NOREALLOC);
    }
    // Keeps the compiler from treating the encoder's writes as unused.
    benchmark::ClobberMemory();
  }
  tjFree(out);
  tjDestroy(tj);
}

// Every X benchmark gets its own server of the size it needs.
murvex::testing::Xvfb& server(const std::string& screen) {
  // The servers are kept in a static map keyed by screen size, so they live until the process
  // exits and every benchmark of the same size shares one.
  static std::map<std::string, std::unique_ptr<murvex::testing::Xvfb>> servers;
  auto& s = servers[screen];
  if (!s) s = std::make_unique<murvex::testing::Xvfb>(screen + "x24");
  // DISPLAY is set on every call because Painter and the grabber open whatever display it names.
  setenv("DISPLAY", s->display().c_str(), 1);
  return *s;
}

class Painter {
 public:
  // XOpenDisplay(nullptr) reads DISPLAY, so server() has to be called before a Painter is made.
  Painter() : dpy_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void put(const std::vector<uint8_t>& bgrx, uint32_t w, uint32_t h) {
    const int screen = DefaultScreen(dpy_);
    // The image wraps the caller's buffer as 32 bits per pixel with depth 24 and a stride of w*4,
    // so nothing is copied here.
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(bgrx.data())), w, h, 32,
                               static_cast<int>(w * 4));
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XPutImage(dpy_, DefaultRootWindow(dpy_), gc, img, 0, 0, 0, 0, w, h);
    XFreeGC(dpy_, gc);
    // The data pointer is cleared first so that XDestroyImage does not free the vector's buffer.
    img->data = nullptr;
    XDestroyImage(img);
    // XSync waits until the server has handled the drawing, so the next grab can see it.
    XSync(dpy_, False);
  }
  void dot(int x, int y, unsigned long pixel) {
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSetForeground(dpy_, gc, pixel);
    XDrawPoint(dpy_, DefaultRootWindow(dpy_), gc, x, y);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_;
};

// Each frame follows one changed pixel, or with `everything` a redrawn screen, which the
// server then copies whole.
void grab_and_pipeline(benchmark::State& state, uint32_t w, uint32_t h, bool encode = true,
                       uint32_t windows = 5, bool everything = false) {
  // The key is, e.g., "1920x1080"; server() adds the depth.
  auto& xvfb = server(std::to_string(w) + "x" + std::to_string(h));
  if (!xvfb.ok()) return state.SkipWithError("no Xvfb");
  Painter painter;
  const std::vector<uint8_t> screens[] = {desktop(w, h, 0, windows), desktop(w, h, 1, windows)};
  // The screen is painted before the capturer exists, so the first grab sees a full desktop.
  painter.put(screens[0], w, h);
  auto grabber = platform::x11::make_grabber();
  auto c = grabber->create_capturer({0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
  if (!c) return state.SkipWithError(c.error().c_str());
  capture::FramePipeline p;
  double grab_ms = 0, pipeline_ms = 0;
  unsigned long n = 0;
  for (auto _ : state) {
    // Drawing and the wait are kept out of the measured time.
    state.PauseTiming();
    ++n;
    if (everything) {
      painter.put(screens[n % 2], w, h);
    } else {
      // The dot walks along the top row, and its pixel value n differs from the previous frame's.
      painter.dot(static_cast<int>(n % w), 0, n);  // something new to grab
    }
    std::this_thread::sleep_for(2ms);  // and its damage event on our connection
    state.ResumeTiming();
    capture::GrabbedFrame f;
    const auto t0 = std::chrono::steady_clock::now();
    // Grabbing is retried for as long as it reports WouldBlock.
    do f = c.value()->grab();
    while (f.status == capture::GrabbedFrame::Status::WouldBlock);
    if (f.status != capture::GrabbedFrame::Status::Frame)
      return state.SkipWithError(f.error.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    grab_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (!encode) continue;
    auto out = p.process(f.data, f.size, f.pitch, w, h);
    pipeline_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    benchmark::DoNotOptimize(out);
  }
  // Both timings are averaged per iteration; grab_ms also includes those retries.
  const auto n_frames = static_cast<double>(state.iterations());
  state.counters["grab_ms"] = grab_ms / n_frames;
  state.counters["pipeline_ms"] = pipeline_ms / n_frames;
}

class CountingApp : public AppHandle {
 public:
  // frames is atomic because the benchmark reads it while capture is running.
  void emit(std::string_view, std::string payload) override {
    ++frames;
    benchmark::DoNotOptimize(payload);
  }
  std::shared_ptr<murvex::Window> main_window() override { return nullptr; }
  std::atomic<int> frames{0};
};

std::set<std::string> tasks() {
  std::set<std::string> out;
  // Each entry of /proc/self/task is one thread id of this process; "." and ".." are skipped.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// utime + stime of one thread, in seconds.
double thread_cpu(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name can hold ')', so the fields are parsed from the last one; the text two
  // characters after it is field 3.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are utime and stime in clock ticks; e.g. 250 ticks at 100 ticks per second
  // give 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A real capture on a 1080p screen that changes completely 30 times a second.
void capture_thread_cpu(benchmark::State& state) {
  auto& xvfb = server("1920x1080");
  if (!xvfb.ok()) return state.SkipWithError("no Xvfb");
  const auto a = desktop(1920, 1080, 0), b = desktop(1920, 1080, 1);
  std::atomic<bool> drawing{true};
  // The drawer alternates the two screens on an absolute 33 ms schedule, so the time a draw takes
  // does not stretch the period.
  std::thread drawer([&] {
    Painter painter;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; drawing; ++i) {
      painter.put(i % 2 ? a : b, 1920, 1080);
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
  });
  for (auto _ : state) {
    // The thread ids taken before the start are compared with those taken after, to find the
    // thread that capture created.
    const auto before = tasks();
    capture::CaptureSlot slot;
    auto app = std::make_shared<CountingApp>();
    if (!capture::start_screen_capture(slot, app, platform::x11::make_grabber(), 0).ok()) {
      state.SkipWithError("start failed");
      break;
    }
    // Gives capture time to start its thread and reach a steady rate before the window is
    // measured.
    std::this_thread::sleep_for(200ms);
    std::string tid;
    for (const auto& t : tasks()) {
      // If more than one new id appears, the last one in the set's order is the one kept.
      if (!before.count(t)) tid = t;
    }
    const double cpu0 = thread_cpu(tid);
    const int frames0 = app->frames;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double cpu = thread_cpu(tid) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // E.g. 2.5 s of thread CPU over 10 s of wall time reports 25 %.
    state.counters["cpu_share_pct"] = 100 * cpu / wall;
    state.counters["fps"] = (app->frames - frames0) / wall;
    capture::stop_screen_capture(slot);
    // Gives the capture thread time to wind down before the drawer is stopped.
    std::this_thread::sleep_for(100ms);
  }
  drawing = false;
  drawer.join();
}

}  // namespace

BENCHMARK_CAPTURE(downscale, 4k_one_thread, 3840, 2160, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(downscale, 4k, 3840, 2160, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(downscale, 4k_two_threads, 3840, 2160, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(downscale, 4k_eight_threads, 3840, 2160, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(downscale, 1921_one_thread, 1921, 1080, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_and_json, json_only, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_only, ours_1080p, true, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_only, turbojpeg_1080p, false, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_only, ours_1080p_two_windows, true, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_only, turbojpeg_1080p_two_windows, false, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, 1080p, 1920, 1080, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, 1080p_two_windows, 1920, 1080, 1, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, 1440p_one_thread, 2560, 1440, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, 4k_one_thread, 3840, 2160, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, 4k, 3840, 2160, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grab_and_pipeline, grab_only_1080p, 1920, 1080, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grab_and_pipeline, grab_only_4k, 3840, 2160, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grab_and_pipeline, 1080p, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grab_and_pipeline, 1080p_two_windows, 1920, 1080, true, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grab_and_pipeline, 1080p_whole_screen_changes, 1920, 1080, true, 5, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grab_and_pipeline, 4k, 3840, 2160)->Unit(benchmark::kMillisecond);
// A single iteration timed by the wall clock, because the work being measured runs on other
// threads while this one sleeps.
BENCHMARK(capture_thread_cpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Measured with the heap set up as the program sets it up: the payload buffers would otherwise
// come fresh from the system, and be faulted in, on every frame.
int main(int argc, char** argv) {
  murvex::tune_allocator();
  // The X error handlers are installed before any benchmark opens a display.
  murvex::platform::x11::install_error_handlers();
  benchmark::Initialize(&argc, argv);
  // Unknown arguments end the run with status 1 before any benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
