// The host's half of the frame path, measured in the real shell and web view: frames of a real
// size are emitted at a steady rate into the real front end in host mode, whose sharing view
// sends them to a stand-in signaling server on loopback. Per frame: emit to the page's handler,
// handler to the WebSocket send, and send to the server; over the run: how busy the web
// process's script thread, the shell's main thread and the network process were.
//
// usage: bench_frame_delivery [width height jpeg_kb frames fps [delivery-only]]
// "delivery-only" leaves the page idle (no sharing view) to show the delivery's own cost.
// Without arguments it runs a 1080p and a 4K frame, each in a process of its own. Runs in a
// network namespace of its own (root), so the page's built-in server address is ours.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "common/proc_stat.hpp"
#include "config/context.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "support/xvfb.hpp"

namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceId = "123456";
constexpr const char* kSession = "S1";
constexpr int kWarmup = 30;  // frames before the measured window

struct Config {
  int width = 1920, height = 1080, jpeg_kb = 320, frames = 300, fps = 30;
  bool delivery_only = false;  // no sharing view: the delivery alone
};
Config cfg;

int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the run collects; the server thread and the emitter write, the report reads.
struct Run {
  std::mutex m;
  std::map<int, int64_t> emitted_us;      // frame -> emit
  std::map<int, std::string> array_text;  // frame -> its data array, until relayed
  std::map<int, int64_t> arrived_us;      // frame -> relay read by the server
  int wrong_bytes = 0;
  std::atomic<bool> started{false};
};
auto run = std::make_shared<Run>();

// A JPEG-sized byte array whose first bytes carry the frame number.
std::string array_for(int frame, size_t bytes, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s = "[255,216,";
  s += std::to_string((frame >> 16) & 255) + "," + std::to_string((frame >> 8) & 255) + "," +
       std::to_string(frame & 255);
  for (size_t i = 5; i < bytes; ++i) {
    s += ',';
    s += std::to_string(byte(rng));
  }
  s += ']';
  return s;
}

std::string expected_relay(const std::string& array) {
  return std::string("{\"type\":\"relay\",\"from\":\"") + kDeviceId + "\",\"sessionId\":\"" +
         kSession + "\",\"payload\":\"{\\\"type\\\":\\\"video-frame\\\",\\\"width\\\":" +
         std::to_string(cfg.width) + ",\\\"height\\\":" + std::to_string(cfg.height) +
         ",\\\"data\\\":" + array + "}\"}";
}

// The frame number from a relay's array: the three numbers after 255,216.
int frame_of(const std::string& relay) {
  const auto p = relay.find("[255,216,");
  if (p == std::string::npos) return -1;
  int n[3] = {0, 0, 0};
  std::sscanf(relay.c_str() + p + 9, "%d,%d,%d", &n[0], &n[1], &n[2]);
  return (n[0] << 16) | (n[1] << 8) | n[2];
}

// The signaling server's part: a connection request on registration, then every relay read.
void serve() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 9090});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread([s = std::move(socket)]() mutable {
      try {
        ws::stream<tcp::socket> stream(std::move(s));
        stream.read_message_max(64 << 20);
        stream.accept();
        beast::flat_buffer buffer;
        for (;;) {
          buffer.clear();
          stream.read(buffer);
          const auto now = wall_us();
          std::string text = beast::buffers_to_string(buffer.data());
          if (text.starts_with("{\"type\":\"register\"")) {
            stream.text(true);
            stream.write(boost::asio::buffer(std::string(
                "{\"type\":\"connection-request\",\"from\":\"999999\",\"sessionId\":\"S1\"}")));
            continue;
          }
          if (!text.starts_with("{\"type\":\"relay\"")) continue;
          const int frame = frame_of(text);
          std::lock_guard lock(run->m);
          const auto it = run->array_text.find(frame);
          if (it == run->array_text.end() || text != expected_relay(it->second)) {
            ++run->wrong_bytes;
            continue;
          }
          run->array_text.erase(it);
          run->arrived_us[frame] = now;
        }
      } catch (const std::exception&) {
        // the page went away
      }
    }).detach();
  }
}

// CPU time of one thread, or of a whole process when tid is 0, in seconds.
double cpu_seconds(int pid, int tid) {
  return murvex::bench::stat_cpu_seconds(tid ? "/proc/" + std::to_string(pid) + "/task/" +
                                                   std::to_string(tid) + "/stat"
                                             : "/proc/" + std::to_string(pid) + "/stat");
}

// Our child processes of one name (the name as the kernel keeps it, 15 characters).
int child_named(const std::string& name) {
  DIR* d = opendir("/proc");
  int found = 0;
  while (dirent* e = d ? readdir(d) : nullptr) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
    if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == name) found = pid;
  }
  if (d) closedir(d);
  return found;
}

struct CpuMark {
  double web = 0, web_all = 0, ui = 0, net = 0;
  Clock::time_point at;
};
int web_pid = 0, net_pid = 0;
CpuMark cpu_mark() {
  return {web_pid ? cpu_seconds(web_pid, web_pid) : 0, web_pid ? cpu_seconds(web_pid, 0) : 0,
          cpu_seconds(getpid(), getpid()), net_pid ? cpu_seconds(net_pid, 0) : 0, Clock::now()};
}
CpuMark window_start, window_end;

void emit_frames(std::shared_ptr<murvex::AppHandle> app) {
  web_pid = child_named("WebKitWebProces");
  net_pid = child_named("WebKitNetworkPr");
  std::mt19937 rng(7);
  const size_t bytes = static_cast<size_t>(cfg.jpeg_kb) * 1024;
  const auto interval = std::chrono::microseconds(1000000 / cfg.fps);
  auto next = Clock::now();
  const int total = kWarmup + cfg.frames;
  for (int i = 0; i < total; ++i) {
    if (i == kWarmup) window_start = cpu_mark();
    std::string array = array_for(i, bytes, rng);
    std::string payload = "{\"width\":" + std::to_string(cfg.width) +
                          ",\"height\":" + std::to_string(cfg.height) + ",\"data\":" + array +
                          ",\"format\":\"jpeg\",\"n\":" + std::to_string(i) + ",\"t\":";
    {
      std::lock_guard lock(run->m);
      run->array_text[i] = std::move(array);
    }
    std::this_thread::sleep_until(next);
    const int64_t t = wall_us();
    payload += std::to_string(t) + "}";
    {
      std::lock_guard lock(run->m);
      run->emitted_us[i] = t;
    }
    app->emit("screen-frame", std::move(payload));
    next += interval;
  }
  window_end = cpu_mark();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  app->emit("bench-done", "{}");
}

// Listens first, so its handler runs just before the sharing view's; stamps sends; accepts the
// connection request as the host user would.
class ProbePlugin final : public murvex::shell::Plugin {
 public:
  std::string_view name() const override { return "bench"; }
  std::string page_script() const override {
    return std::string("var ONLY = ") + (cfg.delivery_only ? "true" : "false") +
           R"JS(;
(function () {
  var R = window.__MURVEX_INTERNALS__;
  var now = function () { return (performance.timeOrigin + performance.now()) * 1000; };
  var handled = [], sends = [], last = -1;
  var send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) {
    var t0 = now();
    var r = send.call(this, d);
    if (typeof d === 'string' && d.length > 4096 && last >= 0) {
      sends.push([last, t0, now() - t0]);
      last = -1;
    }
    return r;
  };
  var listen = function (event, cb) {
    R.invoke('plugin:event|listen', {event: event, target: {kind: 'Any'},
                                     handler: R.transformCallback(cb)});
  };
  listen('screen-frame', function (e) {
    last = e.payload.n;  // never .data: that is the sharing view's to read
    handled.push([e.payload.n, now()]);
  });
  if (ONLY) R.invoke('start_screen_capture', {displayIndex: 0});
  listen('bench-done', function () {
    R.invoke('bench_report', {handled: handled, sends: sends});
  });
  var accept = ONLY ? 0 : setInterval(function () {
    var b = document.querySelector('button.accept-accept');
    if (b) { b.click(); clearInterval(accept); }
  }, 50);
})();
)JS";
  }
  bool call(std::string_view, const murvex::json::Value&, murvex::Reply) override { return false; }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(const murvex::json::Value& args) {
  std::lock_guard lock(run->m);
  std::map<int, double> handled_us, send_us, send_call_us;
  for (const auto& h : args["handled"]) handled_us[h[0].get<int>()] = h[1].get<double>();
  for (const auto& s : args["sends"]) {
    send_us[s[0].get<int>()] = s[1].get<double>();
    send_call_us[s[0].get<int>()] = s[2].get<double>();
  }
  std::vector<double> to_handler, to_send, send_call, to_server, emit_to_server;
  int measured = 0, delivered = 0, sent = 0, arrived = 0;
  for (const auto& [frame, t] : run->emitted_us) {
    if (frame < kWarmup) continue;
    ++measured;
    const auto h = handled_us.find(frame);
    const auto s = send_us.find(frame);
    const auto a = run->arrived_us.find(frame);
    if (h != handled_us.end()) {
      ++delivered;
      to_handler.push_back((h->second - static_cast<double>(t)) / 1000);
      if (s != send_us.end()) {
        ++sent;
        to_send.push_back((s->second - h->second) / 1000);
        send_call.push_back(send_call_us[frame] / 1000);
      }
    }
    if (a != run->arrived_us.end()) {
      ++arrived;
      emit_to_server.push_back(static_cast<double>(a->second - t) / 1000);
      if (s != send_us.end())
        to_server.push_back((static_cast<double>(a->second) - s->second) / 1000);
    }
  }
  const double wall = std::chrono::duration<double>(window_end.at - window_start.at).count();
  const double load[3] = {0, 0, 0};
  double l[3];
  if (getloadavg(l, 3) != 3) std::copy(load, load + 3, l);
  std::printf(
      "%dx%d frame, %d KB JPEG (%.2f MB payload), %d frames at %d/s after %d warm-up; load %.1f\n",
      cfg.width, cfg.height, cfg.jpeg_kb, static_cast<double>(cfg.jpeg_kb) * 1024 * 3.57 / 1e6,
      measured, cfg.fps, kWarmup, l[0]);
  std::printf("  reached the page %d, sent %d, read by the server %d, wrong bytes %d\n", delivered,
              sent, arrived, run->wrong_bytes);
  const auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-34s p50 %7.2f  p95 %7.2f  max %7.2f ms\n", what, pct(v, 0.5), pct(v, 0.95),
                pct(v, 1.0));
  };
  row("emit -> page handler", to_handler);
  row("page handler -> ws.send call", to_send);
  row("ws.send call itself", send_call);
  row("ws.send call -> server read", to_server);
  row("emit -> server read", emit_to_server);
  std::printf(
      "  busy over %.1f s: web process script thread %.1f %%, whole web process %.1f %%, "
      "shell main thread %.1f %%, network process %.1f %%\n",
      wall, 100 * (window_end.web - window_start.web) / wall,
      100 * (window_end.web_all - window_start.web_all) / wall,
      100 * (window_end.ui - window_start.ui) / wall,
      100 * (window_end.net - window_start.net) / wall);
  std::fflush(stdout);
}

}  // namespace

std::unique_ptr<murvex::testing::Xvfb> xvfb;

int main(int argc, char** argv) {
  if (argc == 1) {
    // One process per size: the shell's run does not return.
    const char* sizes[][3] = {{"1920", "1080", "320"}, {"3840", "2160", "1100"}};
    int status = 0;
    for (const auto& s : sizes) {
      const pid_t pid = fork();
      if (pid == 0) {
        execl("/proc/self/exe", argv[0], s[0], s[1], s[2], "300", "30", nullptr);
        _exit(127);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
    return status;
  }
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "delivery-only")) {
    std::fprintf(stderr, "usage: %s [width height jpeg_kb frames fps [delivery-only]]\n", argv[0]);
    return 2;
  }
  cfg = {std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]),
         std::atoi(argv[4]), std::atoi(argv[5]), argc == 7};
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    // Not a failure of what is measured: the other benchmarks still run.
    std::printf("SKIP: needs a network namespace of its own (run as root)\n");
    return 0;
  }
  xvfb = std::make_unique<murvex::testing::Xvfb>("1280x800x24");
  murvex::logging::install();
  std::thread(serve).detach();

  murvex::shell::Builder builder;
  builder.plugin(std::make_shared<ProbePlugin>());
  auto app = builder.handle();
  builder.invoke_handler([app](murvex::Invocation call) {
    if (call.command == "get_device_id") {
      call.reply({true, std::string("\"") + kDeviceId + "\""});
    } else if (call.command == "get_monitors") {
      call.reply({true, R"([{"id":0,"x":0,"y":0,"width":)" + std::to_string(cfg.width) +
                            R"(,"height":)" + std::to_string(cfg.height) +
                            R"(,"is_primary":true,"scale_factor":1.0}])"});
    } else if (call.command == "start_screen_capture") {
      if (!run->started.exchange(true)) std::thread(emit_frames, app).detach();
      call.reply({true, "null"});
    } else if (call.command == "bench_report") {
      report(call.args);
      xvfb.reset();
      std::_Exit(0);
    } else {
      call.reply({true, "null"});
    }
    return true;
  });
  // Nothing happens when the page never gets as far as sharing.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60 + cfg.frames / cfg.fps * 3));
    std::fprintf(stderr, "the run did not finish in time (started: %d)\n", run->started.load());
    xvfb.reset();
    std::_Exit(1);
  }).detach();
  builder.run(murvex::config::build_context());
}
