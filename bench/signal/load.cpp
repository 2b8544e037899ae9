// bench_signal_load: host/viewer pairs through a real murvex-signal on loopback. Each host
// relays frames of a given size at a fixed rate to its viewer, as the sharing view does; the
// program reports what was delivered, the relay latency, and the server's CPU and memory.
//
//   bench_signal_load [--pairs 10,25,50] [--seconds 8] [--frame-bytes 700000] [--fps 30]
//                     [--threads 4] [--server PATH]

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = websocket::stream<beast::tcp_stream>;

namespace {

struct Config {
  std::vector<int> pairs = {50};
  double seconds = 8;
  size_t frame_bytes = 700'000;
  double fps = 30;
  int threads = 4;
  std::string server;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The server in a child process on a free loopback port.
class ServerProcess {
 public:
  ServerProcess(const std::string& path, int pairs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string limit = std::to_string(2 * pairs + 8);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execl(path.c_str(), path.c_str(), "--listen", "127.0.0.1:0", "--max-connections-per-ip",
            limit.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[1024];
    const char* marker = "listening on 127.0.0.1:";
    while (fgets(line, sizeof line, out_)) {
      if (const char* at = std::strstr(line, marker)) {
        port_ = static_cast<uint16_t>(std::atoi(at + std::strlen(marker)));
        break;
      }
    }
    if (port_ == 0) throw std::runtime_error("murvex-signal did not start: " + path);
    // Keep reading its log, counting the lines about dropped frames.
    drain_ = std::thread([this] {
      char l[1024];
      while (fgets(l, sizeof l, out_))
        if (std::strstr(l, "dropped")) ++drop_lines_;
    });
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    drain_.join();
    fclose(out_);
  }
  uint16_t port() const { return port_; }
  int drop_lines() const { return drop_lines_; }
  // User plus system CPU time in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  long status_kb(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(std::string(field) + ":", 0) == 0) return std::stol(line.substr(6 + 1));
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
  std::thread drain_;
  std::atomic<int> drop_lines_{0};
};

std::unique_ptr<Stream> open_client(net::io_context& io, uint16_t port, const std::string& id) {
  auto ws = std::make_unique<Stream>(io);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->read_message_max(64 << 20);
  ws->write_buffer_bytes(1 << 20);  // mask and send a frame in few large writes
  ws->auto_fragment(false);
  ws->handshake("127.0.0.1:" + std::to_string(port), "/");
  ws->write(net::buffer(R"({"type":"register","peerId":")" + id +
                        R"(","info":{"userAgent":"bench","platform":"Linux"}})"));
  beast::flat_buffer b;
  ws->read(b);  // "registered"
  return ws;
}

std::string field_after(const std::string& text, const std::string& key) {
  std::string needle = "\"";
  needle += key;
  needle += "\":\"";
  const size_t at = text.find(needle);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + text);
  const size_t start = at + needle.size();
  return text.substr(start, text.find('"', start) - start);
}

class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  explicit Viewer(std::unique_ptr<Stream> ws) : ws_(std::move(ws)) {}
  void start() { read(); }
  void stop() {
    net::post(ws_->get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
    });
  }
  std::atomic<uint64_t> received{0};
  int64_t measure_from_ns = 0;  // frames sent earlier are warm-up: delivered, not timed
  uint64_t gaps = 0;
  std::vector<uint32_t> latency_us;

 private:
  void read() {
    ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->on_frame();
      self->read();
    });
  }
  void on_frame() {
    const int64_t arrived = now_ns();
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()),
                                std::min<size_t>(data.size(), 400));
    const auto number_after = [&](std::string_view key) {
      int64_t v = -1;
      const size_t at = text.find(key);
      if (at != std::string_view::npos)
        std::from_chars(text.data() + at + key.size(), text.data() + text.size(), v);
      return v;
    };
    const int64_t sent = number_after(R"(\"t\":)");
    const int64_t seq = number_after(R"(\"seq\":)");
    if (sent >= measure_from_ns)
      latency_us.push_back(static_cast<uint32_t>((arrived - sent) / 1000));
    if (seq != static_cast<int64_t>(next_seq_) && gaps++ == 0)
      std::fprintf(stderr, "a viewer expected frame %llu and got %lld\n",
                   static_cast<unsigned long long>(next_seq_), static_cast<long long>(seq));
    next_seq_ = static_cast<uint64_t>(seq) + 1;
    received.fetch_add(1, std::memory_order_relaxed);
    buffer_.consume(buffer_.size());
  }

  std::unique_ptr<Stream> ws_;
  beast::flat_buffer buffer_;
  uint64_t next_seq_ = 0;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(std::unique_ptr<Stream> ws, const std::string& id, const std::string& session,
       size_t frame_bytes)
      : ws_(std::move(ws)), timer_(ws_->get_executor()) {
    // A relay of a video frame as the sharing view writes it: the data message as JSON text.
    message_ = R"({"type":"relay","from":")" + id + R"(","sessionId":")" + session +
               R"(","payload":"{\"type\":\"video-frame\",\"width\":1920,\"height\":1080,\"t\":)";
    t_at_ = message_.size();
    message_ += std::string(19, '0') + R"(,\"seq\":)";
    seq_at_ = message_.size();
    message_ += std::string(10, '0') + R"(,\"data\":[)";
    for (int i = 0; message_.size() < frame_bytes; ++i)
      message_ += std::to_string(i * 89 % 256) + ",";
    message_.back() = ']';
    message_ += R"(}"})";
  }
  void start(Clock::time_point first, Clock::duration period, Clock::time_point end) {
    next_ = first;
    period_ = period;
    end_ = end;
    net::post(ws_->get_executor(), [self = shared_from_this()] { self->wait(); });
  }
  void stop() {
    net::post(ws_->get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
    });
  }
  std::atomic<uint64_t> sent{0};
  uint64_t late = 0;  // ticks that found the previous frame still being written
  size_t bytes() const { return message_.size(); }

 private:
  void wait() {
    if (next_ >= end_) return;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->next_ += self->period_;
      if (self->writing_) {
        ++self->late;
        ++self->backlog_;
      } else {
        self->send();
      }
      self->wait();
    });
  }
  void send() {
    char digits[20];
    std::snprintf(digits, sizeof digits, "%019lld", static_cast<long long>(now_ns()));
    std::memcpy(message_.data() + t_at_, digits, 19);
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(seq_++));
    std::memcpy(message_.data() + seq_at_, digits, 10);
    writing_ = true;
    ws_->async_write(net::buffer(message_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return;
                       self->sent.fetch_add(1, std::memory_order_relaxed);
                       if (self->backlog_ > 0) {
                         --self->backlog_;
                         self->send();
                       }
                     });
  }

  std::unique_ptr<Stream> ws_;
  net::steady_timer timer_;
  std::string message_;
  size_t t_at_ = 0, seq_at_ = 0;
  uint64_t seq_ = 0;
  bool writing_ = false;
  int backlog_ = 0;
  Clock::time_point next_, end_;
  Clock::duration period_{};
};

double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

// One run of `pairs` pairs; answers whether it held the targets.
bool run(const Config& c, int pairs) {
  ServerProcess server(c.server, pairs);
  // One single-threaded context per client thread, as the server does.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < c.threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  std::vector<std::shared_ptr<Host>> hosts;
  std::vector<std::shared_ptr<Viewer>> viewers;
  for (int i = 0; i < pairs; ++i) {
    const std::string host_id = std::to_string(100000 + i);
    const std::string viewer_id = std::to_string(900000 + i);
    auto host = open_client(*contexts[(2 * i) % contexts.size()], server.port(), host_id);
    auto viewer = open_client(*contexts[(2 * i + 1) % contexts.size()], server.port(), viewer_id);
    // The viewer asks for the session, as a controller does.
    viewer->write(net::buffer(R"({"type":"connect","from":")" + viewer_id + R"(","to":")" +
                              host_id + R"("})"));
    beast::flat_buffer b;
    viewer->read(b);
    const std::string session = field_after(beast::buffers_to_string(b.cdata()), "sessionId");
    b.clear();
    host->read(b);  // the connection request
    hosts.push_back(std::make_shared<Host>(std::move(host), host_id, session, c.frame_bytes));
    viewers.push_back(std::make_shared<Viewer>(std::move(viewer)));
  }

  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& io : contexts) {
    guards.push_back(net::make_work_guard(*io));
    threads.emplace_back([&io] { io->run(); });
  }
  const auto warm_up = std::chrono::seconds(1);
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto begin = start + warm_up;
  for (auto& v : viewers) {
    v->measure_from_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(begin.time_since_epoch()).count();
    v->start();
  }

  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c.fps));
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
  // Hosts spread over one period, as independent machines would be.
  for (int i = 0; i < pairs; ++i) hosts[i]->start(start + period * i / pairs, period, end);
  std::this_thread::sleep_until(begin);
  const double cpu0 = server.cpu_seconds();
  std::this_thread::sleep_until(end);
  const double cpu1 = server.cpu_seconds();
  const long rss_kb = server.status_kb("VmRSS");
  const long hwm_kb = server.status_kb("VmHWM");

  // Let the last frames arrive.
  const auto settle = Clock::now() + std::chrono::seconds(3);
  uint64_t sent = 0, received = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = received = 0;
    for (auto& h : hosts) sent += h->sent;
    for (auto& v : viewers) received += v->received;
  } while (received < sent && Clock::now() < settle);
  for (auto& h : hosts) h->stop();
  for (auto& v : viewers) v->stop();
  guards.clear();
  for (auto& t : threads) t.join();

  std::vector<uint32_t> latency;
  uint64_t gaps = 0, late = 0;
  for (auto& v : viewers) {
    latency.insert(latency.end(), v->latency_us.begin(), v->latency_us.end());
    gaps += v->gaps;
  }
  for (auto& h : hosts) late += h->late;
  const double window = c.seconds;
  const auto scheduled = static_cast<uint64_t>(
      pairs * c.fps * (window + std::chrono::duration<double>(warm_up).count()));
  const double mb_per_s = static_cast<double>(received) * static_cast<double>(hosts[0]->bytes()) /
                          (window + std::chrono::duration<double>(warm_up).count()) / 1e6;
  const double p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
  const double max =
      latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end()) / 1000.0;
  const bool holds = received == sent && gaps == 0 && sent + pairs >= scheduled && p99 < 10.0;
  std::printf(
      "%5d  %7llu/%-7llu %5llu %5llu %8.0f  %7.2f %7.2f %7.2f  %7.0f%%  %7.1f %7.1f  %s\n", pairs,
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(sent - received + gaps),
      static_cast<unsigned long long>(late), mb_per_s, p50, p99, max,
      100.0 * (cpu1 - cpu0) / window, rss_kb / 1024.0, hwm_kb / 1024.0, holds ? "holds" : "FAILS");
  if (server.drop_lines() > 0)
    std::printf("       the server logged %d drop lines\n", server.drop_lines());
  std::fflush(stdout);
  return holds;
}

bool parse_args(int argc, char** argv, Config& c) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--pairs") {
      c.pairs.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) c.pairs.push_back(std::stoi(item));
    } else if (flag == "--seconds") {
      c.seconds = std::stod(value);
    } else if (flag == "--frame-bytes") {
      c.frame_bytes = std::stoul(value);
    } else if (flag == "--fps") {
      c.fps = std::stod(value);
    } else if (flag == "--threads") {
      c.threads = std::stoi(value);
    } else if (flag == "--server") {
      c.server = value;
    } else {
      return false;
    }
  }
  return c.seconds > 0 && c.seconds <= 600 && c.fps > 0 && c.threads > 0 && !c.pairs.empty() &&
         std::all_of(c.pairs.begin(), c.pairs.end(), [](int n) { return n > 0 && n <= 1000; });
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // reuse frame buffers instead of mapping fresh pages
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Config c;
  c.server = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "murvex-signal");
  try {
    if (!parse_args(argc, argv, c)) {
      std::fprintf(stderr,
                   "usage: bench_signal_load [--pairs N[,N...]] [--seconds S] [--frame-bytes B] "
                   "[--fps F] [--threads T] [--server PATH]\n");
      return 2;
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "bench_signal_load: a flag's value is not a number\n");
    return 2;
  }
  std::printf(
      "murvex-signal load: %.0f frames/s of %zu bytes per host, %.0f s per run, %d client "
      "threads\n",
      c.fps, c.frame_bytes, c.seconds, c.threads);
  std::printf(
      "pairs  sent/received   lost  late     MB/s   p50 ms  p99 ms  max ms   server CPU"
      "  RSS MB  HWM MB\n");
  try {
    for (int n : c.pairs) run(c, n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_signal_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
