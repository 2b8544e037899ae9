// Measures the delivery of large events to the page through the real shell: a worker emits a
// ~700 KB "screen-frame" payload 30 times a second for 3 s; the main thread's time per delivery
// and the page-side arrival delay show the cost and whether deliveries pile up.
// Starts its own Xvfb when DISPLAY is not set.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "config/context.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "support/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 90;
// 30 per second unless the first argument names another rate.
std::chrono::microseconds interval{33333};

struct Samples {
  std::mutex m;
  std::vector<double> main_ms;   // main-thread time of each delivery
  std::vector<double> queue_ms;  // from the worker's emit to the start of the delivery
};

// A "screen-frame"-shaped payload whose JSON text is about `size` bytes; `t` is the wall clock
// at emission for the page's delay figure.
std::string payload(size_t size, std::mt19937& rng) {
  std::string s = "{\"width\":1920,\"height\":1080,\"data\":[";
  std::uniform_int_distribution<int> byte(0, 255);
  while (s.size() < size) {
    s += std::to_string(byte(rng));
    s += ',';
  }
  s.back() = ']';
  s += ",\"format\":\"jpeg\",\"t\":";
  s += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  s += '}';
  return s;
}

// Page probe: listens to "screen-frame", starts the run, reports arrival delays and handler time.
class ProbePlugin final : public murvex::shell::Plugin {
 public:
  std::string_view name() const override { return "bench"; }
  std::string page_script() const override {
    return R"JS(document.addEventListener('DOMContentLoaded', function () {
  var R = window.__MURVEX_INTERNALS__, delays = [], sizes = 0, frames = )JS" +
           std::to_string(kFrames) + R"JS(;
  var h = R.transformCallback(function (e) {
    delays.push(Date.now() - e.payload.t);
    sizes += e.payload.data.length;
    if (delays.length === frames) R.invoke('bench_report', {delays: delays, bytes: sizes});
  });
  R.invoke('plugin:event|listen', {event: 'screen-frame', target: {kind: 'Any'}, handler: h})
    .then(function () { return R.invoke('bench_start'); });
});
)JS";
  }
  bool call(std::string_view, const murvex::json::Value&, murvex::Reply) override { return false; }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace

// The shell's run ends the process without unwinding, so the private X server is stopped here.
std::unique_ptr<murvex::testing::Xvfb> xvfb;

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0)
    interval = std::chrono::microseconds(1000000 / std::atoi(argv[1]));
  if (!std::getenv("DISPLAY")) xvfb = std::make_unique<murvex::testing::Xvfb>("1920x1080x24");
  murvex::logging::install();

  murvex::shell::Builder builder;
  builder.plugin(std::make_shared<ProbePlugin>());
  auto app = builder.handle();
  auto samples = std::make_shared<Samples>();
  size_t payload_size = 0;

  builder.invoke_handler([app, samples, &payload_size](murvex::Invocation call) {
    if (call.command == "bench_start") {
      std::thread([app, samples, &payload_size] {
        std::mt19937 rng(7);
        auto next = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
          std::string p = payload(700 * 1024, rng);
          payload_size = p.size();
          const auto queued = Clock::now();
          murvex::shell::on_main([app, samples, queued, p = std::move(p)]() mutable {
            const auto start = Clock::now();
            app->emit("screen-frame", std::move(p));
            const auto end = Clock::now();
            std::lock_guard lock(samples->m);
            samples->main_ms.push_back(
                std::chrono::duration<double, std::milli>(end - start).count());
            samples->queue_ms.push_back(
                std::chrono::duration<double, std::milli>(start - queued).count());
          });
          next += interval;
          std::this_thread::sleep_until(next);
        }
      }).detach();
      call.reply({true, "null"});
      return true;
    }
    if (call.command == "bench_report") {
      std::vector<double> delays;
      for (const auto& d : call.args["delays"]) delays.push_back(d.get<double>());
      std::lock_guard lock(samples->m);
      std::printf(
          "event delivery, %d frames of %zu bytes of JSON, one every %.1f ms:\n"
          "  main-thread time per delivery: mean %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n"
          "  wait on the main thread before delivery: mean %.3f ms, max %.3f ms\n"
          "  emit to page handler: first %.0f ms, last %.0f ms, p50 %.0f ms, max %.0f ms\n",
          kFrames, payload_size, static_cast<double>(interval.count()) / 1000,
          mean(samples->main_ms), percentile(samples->main_ms, 0.5),
          percentile(samples->main_ms, 0.99), percentile(samples->main_ms, 1.0),
          mean(samples->queue_ms), percentile(samples->queue_ms, 1.0), delays.front(),
          delays.back(), percentile(delays, 0.5), percentile(delays, 1.0));
      std::printf("  deliveries over 5 ms (frame: ms):");
      for (size_t i = 0; i < samples->main_ms.size(); ++i) {
        if (samples->main_ms[i] > 5) std::printf(" %zu: %.1f", i, samples->main_ms[i]);
      }
      std::printf("\n");
      std::fflush(stdout);
      xvfb.reset();
      std::_Exit(0);
    }
    return false;
  });
  builder.run(murvex::config::build_context());
}
