// bench_signal_load: host/viewer pairs through a real murvex-signal on loopback. Each host
// relays frames of a given size at a fixed rate to its viewer, as the sharing view does; the
// program reports what was delivered, the relay latency, the server's CPU per thread and per
// GB, its memory, and the server's own figures (receive to last byte sent, queue peaks).
// The clients speak WebSocket frames directly after the handshake: a host's frame is built once
// with a zero mask and only its time and sequence digits change, and a viewer reads only the
// first bytes of each frame, so the program measures the server rather than itself.
//
// Pairs start one after another over --ramp-seconds, as users arrive, and the measured window
// begins a second after the last one started. With --ramp-seconds 0 every host starts within one
// frame period: brand-new connections then carry the whole load at once, and the first seconds
// show the server catching up rather than keeping up.
//
// With --slow-viewers K, K of the viewers (spread over the pairs) read at most --slow-mbps MB a
// second, as viewers on slow links: the server must drop their stale frames, and the others
// must keep their latency. Only the pairs whose viewers keep up decide whether a run holds.
//
//   bench_signal_load [--pairs 25,50] [--seconds 8] [--frame-bytes 1200000] [--fps 30]
//                     [--threads 4] [--server-cpus 0-3] [--load-cpus 4-7] [--server PATH]
//                     [--slow-viewers 0] [--slow-mbps 12] [--ramp-seconds 2]

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_stat.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = websocket::stream<beast::tcp_stream>;

namespace {

struct Config {
  std::vector<int> pairs = {25, 50};
  double seconds = 8;
  size_t frame_bytes = 1'200'000;  // a 1080p desktop frame as the sharing view relays it
  double fps = 30;
  int threads = 4;
  std::string server_cpus, load_cpus;  // taskset-style lists; empty: no pinning
  std::string server;
  int slow_viewers = 0;
  double slow_mbps = 12;  // a third of what a host sends
  double ramp_seconds = 2;
};

// "0-3,6" to a set; false when it does not parse.
bool parse_cpus(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    int first = 0, last = 0;
    if (std::sscanf(item.c_str(), "%d-%d", &first, &last) == 2) {
    } else if (std::sscanf(item.c_str(), "%d", &first) == 1) {
      last = first;
    } else {
      return false;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The server in a child process on a free loopback port.
class ServerProcess {
 public:
  ServerProcess(const std::string& path, int pairs, const std::string& cpus, int stats_seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string limit = std::to_string(2 * pairs + 8);
    const std::string stats = std::to_string(stats_seconds);
    // Every client comes from one address and asks at once.
    const std::string many = "1000000";
    cpu_set_t set;
    const bool pin = !cpus.empty() && parse_cpus(cpus, set);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      if (pin) sched_setaffinity(0, sizeof set, &set);
      execl(path.c_str(), path.c_str(), "--listen", "127.0.0.1:0", "--max-connections-per-ip",
            limit.c_str(), "--max-handshakes-per-ip", limit.c_str(), "--address-request-rate",
            many.c_str(), "--address-request-burst", many.c_str(), "--stats-seconds", stats.c_str(),
            static_cast<char*>(nullptr));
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
    // Keep reading its log, counting the lines about dropped frames and keeping its figures.
    drain_ = std::thread([this] {
      char l[1024];
      while (fgets(l, sizeof l, out_)) {
        if (std::strstr(l, "for a slow receiver")) ++drop_lines_;
        if (const char* at = std::strstr(l, "stats: ")) {
          std::lock_guard lock(mu_);
          stats_.push_back({Clock::now(), std::string(at + 7)});
        }
      }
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
  // The server's figure lines that arrived between `from` and `to`.
  std::vector<std::string> stats_between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [at, line] : stats_)
      if (at > from && at <= to) out.push_back(line);
    return out;
  }
  // CPU seconds of each thread of the server.
  std::vector<double> thread_cpu_seconds() const {
    std::vector<double> out;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    std::vector<std::filesystem::path> tasks;
    for (const auto& e : std::filesystem::directory_iterator(dir)) tasks.push_back(e.path());
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
      return std::stol(a.filename().string()) < std::stol(b.filename().string());
    });
    for (const auto& t : tasks)
      out.push_back(murvex::bench::stat_cpu_seconds((t / "stat").string()));
    return out;
  }
  // User plus system CPU time in seconds.
  double cpu_seconds() const {
    return murvex::bench::stat_cpu_seconds("/proc/" + std::to_string(pid_) + "/stat");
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
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> stats_;
};

// The server writes its figures once a second, each line for the second before it. Over a
// window, counts add up, peaks take the highest, and of the latency quantiles the median
// second's p50 and the worst second's p99 are kept.
class ServerFigures {
 public:
  void add(const std::string& line) {
    unsigned thread = 0, placed = 0;
    unsigned long long relayed = 0, dropped = 0;
    double p50 = 0, p99 = 0, peak = 0, read = 0;
    size_t spare = 0;
    double spare_mb = 0;
    if (std::sscanf(line.c_str(),
                    "thread %u: %llu relayed, %llu dropped, receive to sent p50 %lf p99 %lf ms, "
                    "peak queue %lf MB, read %lf MB, %u sockets placed",
                    &thread, &relayed, &dropped, &p50, &p99, &peak, &read, &placed) == 8 &&
        thread < 1024) {
      if (threads_.size() <= thread) threads_.resize(thread + 1);
      Thread& t = threads_[thread];
      t.relayed += relayed;
      t.dropped += dropped;
      if (relayed > 0) t.p50.push_back(p50);
      t.p99 = std::max(t.p99, p99);
      t.peak = std::max(t.peak, peak);
      t.read += read;
      t.placed = placed;
    } else if (std::sscanf(line.c_str(), "%zu spare read buffers, %lf MB", &spare, &spare_mb) ==
               2) {
      spare_ = spare;
      spare_mb_ = spare_mb;
    }
  }
  void print() {
    for (size_t i = 0; i < threads_.size(); ++i) {
      Thread& t = threads_[i];
      double p50 = 0;
      if (!t.p50.empty()) {
        std::nth_element(t.p50.begin(), t.p50.begin() + t.p50.size() / 2, t.p50.end());
        p50 = t.p50[t.p50.size() / 2];
      }
      std::printf(
          "       server thread %zu: %llu relayed, %llu dropped, receive to sent p50 %.1f "
          "(median second) p99 %.1f ms (worst second), peak queue %.1f MB, read %.1f MB, %u "
          "sockets placed\n",
          i, t.relayed, t.dropped, p50, t.p99, t.peak, t.read, t.placed);
    }
    if (spare_mb_ >= 0)
      std::printf("       server %zu spare read buffers, %.1f MB\n", spare_, spare_mb_);
  }

 private:
  struct Thread {
    unsigned long long relayed = 0, dropped = 0;
    std::vector<double> p50;
    double p99 = 0, peak = 0, read = 0;
    unsigned placed = 0;
  };
  std::vector<Thread> threads_;
  size_t spare_ = 0;
  double spare_mb_ = -1;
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

// The first bytes of a relayed frame: enough for the sequence and time digits.
constexpr size_t kHeadBytes = 400;

// Reads the server's frames straight off the socket: the header, the first bytes of the
// payload, and past the rest. Answers pings, so that long runs are not timed out.
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  // `bytes_per_second` 0: as fast as frames come.
  Viewer(tcp::socket socket, double bytes_per_second)
      : socket_(std::move(socket)),
        pause_(socket_.get_executor()),
        in_(bytes_per_second > 0 ? 64 << 10 : 1 << 20),
        rate_(bytes_per_second) {}
  void start() { read(); }
  void stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      beast::error_code ec;
      self->socket_.close(ec);
    });
  }
  std::atomic<uint64_t> received{0};
  int64_t measure_from_ns = 0;  // frames sent earlier are warm-up: delivered, not timed
  uint64_t gaps = 0;
  uint64_t skipped = 0;  // frames missing between those received: dropped by the server
  std::vector<uint32_t> latency_us;
  bool slow() const { return rate_ > 0; }

 private:
  void read() {
    // Inside a large frame, wake once a good part of the rest is there rather than per segment.
    const int low_water = remaining_ >= (128 << 10) && have_ == 0
                              ? static_cast<int>(std::min<size_t>(remaining_, 256 << 10))
                              : 1;
    if (low_water != low_water_ && setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT,
                                              &low_water, sizeof low_water) == 0)
      low_water_ = low_water;
    socket_.async_read_some(net::buffer(in_.data() + have_, in_.size() - have_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->have_ += n;
                              self->parse();
                              self->pace(n);
                            });
  }
  // A slow viewer reads no more than its rate allows.
  void pace(size_t n) {
    if (!slow()) {
      read();
      return;
    }
    const auto now = Clock::now();
    if (next_read_ < now - std::chrono::milliseconds(100)) next_read_ = now;
    next_read_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / rate_));
    if (next_read_ <= now) {
      read();
      return;
    }
    pause_.expires_at(next_read_);
    pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }
  void parse() {
    size_t at = 0;
    for (;;) {
      if (remaining_ == 0 && !in_frame_) {
        // A header: server frames are not masked.
        if (have_ - at < 2) break;
        const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + at);
        size_t len = h[1] & 0x7f, header = 2;
        if (len == 126) header = 4;
        if (len == 127) header = 10;
        if (have_ - at < header) break;
        if (len >= 126) {
          len = 0;
          for (size_t i = 2; i < header; ++i) len = len << 8 | h[i];
        }
        opcode_ = h[0] & 0x0f;
        at += header;
        remaining_ = len;
        head_.clear();
        in_frame_ = true;
      }
      const size_t take = std::min(remaining_, have_ - at);
      if (head_.size() < kHeadBytes)
        head_.append(in_.data() + at, std::min(take, kHeadBytes - head_.size()));
      at += take;
      remaining_ -= take;
      if (remaining_ > 0) break;
      in_frame_ = false;
      on_frame();
      if (at == have_) break;
    }
    std::memmove(in_.data(), in_.data() + at, have_ - at);
    have_ -= at;
  }
  void on_frame() {
    if (opcode_ == 0x9) {  // ping: a pong with the same payload, masked with zeros
      auto pong = std::make_shared<std::string>(
          std::string{'\x8a', static_cast<char>(0x80 | head_.size()), 0, 0, 0, 0} + head_);
      net::async_write(socket_, net::buffer(*pong), [pong](beast::error_code, size_t) {});
      return;
    }
    // Only relayed frames count: the end of a session arrives at shutdown.
    if (opcode_ != 0x1 || !head_.starts_with(R"({"type":"relay")")) return;
    const int64_t arrived = now_ns();
    const auto number_after = [&](std::string_view key) {
      int64_t v = -1;
      const size_t at = head_.find(key);
      if (at != std::string::npos)
        std::from_chars(head_.data() + at + key.size(), head_.data() + head_.size(), v);
      return v;
    };
    const int64_t sent = number_after(R"(\"t\":)");
    const int64_t seq = number_after(R"(\"seq\":)");
    if (sent >= measure_from_ns)
      latency_us.push_back(static_cast<uint32_t>((arrived - sent) / 1000));
    if (seq > static_cast<int64_t>(next_seq_)) skipped += static_cast<uint64_t>(seq) - next_seq_;
    if (seq != static_cast<int64_t>(next_seq_) && !slow() && gaps++ == 0 && !stopping_)
      std::fprintf(stderr, "a viewer expected frame %llu and got %lld\n",
                   static_cast<unsigned long long>(next_seq_), static_cast<long long>(seq));
    next_seq_ = static_cast<uint64_t>(seq) + 1;
    received.fetch_add(1, std::memory_order_relaxed);
  }

  tcp::socket socket_;
  net::steady_timer pause_;
  std::vector<char> in_;
  const double rate_;
  Clock::time_point next_read_{};
  size_t have_ = 0;
  size_t remaining_ = 0;
  bool in_frame_ = false;
  unsigned opcode_ = 0;
  std::string head_;
  uint64_t next_seq_ = 0;
  bool stopping_ = false;
  int low_water_ = 1;
};

// Writes one frame, built once, per tick: a relay of a video frame as the sharing view writes it
// (the data message as JSON text), in a masked WebSocket frame whose mask is zero.
class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(tcp::socket socket, const std::string& id, const std::string& session, size_t frame_bytes)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {
    std::string m =
        R"({"type":"relay","from":")" + id + R"(","sessionId":")" + session +
        R"(","payload":"{\"type\":\"video-frame\",\"width\":1920,\"height\":1080,\"t\":)";
    t_at_ = m.size();
    m += std::string(19, '0') + R"(,\"seq\":)";
    seq_at_ = m.size();
    m += std::string(10, '0') + R"(,\"data\":[)";
    for (int i = 0; m.size() < frame_bytes; ++i) m += std::to_string(i * 89 % 256) + ",";
    m.back() = ']';
    m += R"(}"})";
    frame_ = {'\x81', static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8)
      frame_.push_back(static_cast<char>((m.size() >> shift) & 0xff));
    frame_.append(4, '\0');  // the mask
    t_at_ += frame_.size();
    seq_at_ += frame_.size();
    frame_ += m;
  }
  void start(Clock::time_point first, Clock::duration period, Clock::time_point end) {
    next_ = first;
    period_ = period;
    end_ = end;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->wait(); });
  }
  void stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->socket_.close(ec);
    });
  }
  std::atomic<uint64_t> sent{0};
  uint64_t ticks = 0;  // frames due so far
  uint64_t late = 0;   // ticks that found the previous frame still being written
  size_t bytes() const { return frame_.size(); }

 private:
  void wait() {
    if (next_ >= end_) return;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->next_ += self->period_;
      ++self->ticks;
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
    char digits[21];
    std::snprintf(digits, sizeof digits, "%019lld", static_cast<long long>(now_ns()));
    std::memcpy(frame_.data() + t_at_, digits, 19);
    std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(seq_++));
    std::memcpy(frame_.data() + seq_at_, digits, 10);
    writing_ = true;
    // The whole frame in as few calls as the socket takes, not 64 KB per call.
    net::async_write(
        socket_, net::buffer(frame_),
        [](const beast::error_code& e, size_t) -> size_t { return e ? 0 : 64 << 20; },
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

  tcp::socket socket_;
  net::steady_timer timer_;
  std::string frame_;
  size_t t_at_ = 0, seq_at_ = 0;
  uint64_t seq_ = 0;
  bool writing_ = false;
  int backlog_ = 0;
  Clock::time_point next_, end_;
  Clock::duration period_{};
};

// User plus system CPU time of this program, in seconds.
double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// TCP segments sent again, by the whole machine. On loopback nothing is lost: they are fast
// retransmissions of segments that arrived out of order, answered as duplicates.
long long retransmitted_segments() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::stringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
      if (name == "RetransSegs") return std::stoll(value);
  }
  return -1;
}

double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

// One run of `pairs` pairs; answers whether it held the targets.
bool run(const Config& c, int pairs) {
  ServerProcess server(c.server, pairs, c.server_cpus, 1);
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
    // Nothing more is buffered in the streams: from here on the clients speak frames directly.
    hosts.push_back(std::make_shared<Host>(host->next_layer().release_socket(), host_id, session,
                                           c.frame_bytes));
    // Slow viewers spread evenly over the pairs.
    const bool slow = c.slow_viewers > 0 && (i * c.slow_viewers) % pairs < c.slow_viewers;
    viewers.push_back(std::make_shared<Viewer>(viewer->next_layer().release_socket(),
                                               slow ? c.slow_mbps * 1e6 : 0));
  }

  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& io : contexts) {
    guards.push_back(net::make_work_guard(*io));
    threads.emplace_back([&io] { io->run(); });
  }
  const auto ramp =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.ramp_seconds));
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto begin = start + ramp + std::chrono::seconds(1);
  for (auto& v : viewers) {
    v->measure_from_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(begin.time_since_epoch()).count();
    v->start();
  }

  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c.fps));
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
  // Hosts start over the ramp, and spread over one period as independent machines would be.
  for (int i = 0; i < pairs; ++i)
    hosts[i]->start(start + ramp * i / pairs + period * i / pairs, period, end);
  std::this_thread::sleep_until(begin);
  const long long retransmits0 = retransmitted_segments();
  const double cpu0 = server.cpu_seconds();
  const double own0 = own_cpu_seconds();
  const std::vector<double> threads0 = server.thread_cpu_seconds();
  const long rss0_kb = server.status_kb("VmRSS");
  std::this_thread::sleep_until(begin + (end - begin) / 2);
  const long rss_mid_kb = server.status_kb("VmRSS");
  std::this_thread::sleep_until(end);
  const double cpu1 = server.cpu_seconds();
  const double own1 = own_cpu_seconds();
  const std::vector<double> threads1 = server.thread_cpu_seconds();
  const long rss_kb = server.status_kb("VmRSS");
  const long hwm_kb = server.status_kb("VmHWM");
  const long long retransmits = retransmitted_segments() - retransmits0;

  // Let the last frames arrive.
  const auto settle = Clock::now() + std::chrono::seconds(3);
  // Counted over the pairs whose viewers keep up; slow viewers miss frames by design.
  uint64_t sent = 0, received = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = received = 0;
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (viewers[i]->slow()) continue;
      sent += hosts[i]->sent;
      received += viewers[i]->received;
    }
  } while (received < sent && Clock::now() < settle);
  // The server's lines of the window's seconds, each arriving about a second after the one it
  // covers, while the clients are still connected.
  std::this_thread::sleep_until(std::max(Clock::now(), end + std::chrono::milliseconds(1200)));
  ServerFigures figures;
  for (const std::string& line : server.stats_between(begin + std::chrono::milliseconds(500),
                                                      end + std::chrono::milliseconds(1100)))
    figures.add(line);
  for (auto& v : viewers) v->stop();
  for (auto& h : hosts) h->stop();
  guards.clear();
  for (auto& t : threads) t.join();

  std::vector<uint32_t> latency, slow_latency;
  uint64_t gaps = 0, late = 0, slow_received = 0, slow_skipped = 0, slow_count = 0;
  uint64_t scheduled = 0, in_window = 0;
  for (size_t i = 0; i < viewers.size(); ++i) {
    auto& v = viewers[i];
    in_window += v->latency_us.size();
    if (v->slow()) {
      slow_latency.insert(slow_latency.end(), v->latency_us.begin(), v->latency_us.end());
      slow_received += v->received;
      slow_skipped += v->skipped;
      ++slow_count;
      continue;
    }
    latency.insert(latency.end(), v->latency_us.begin(), v->latency_us.end());
    gaps += v->gaps;
    scheduled += hosts[i]->ticks;
  }
  for (auto& h : hosts) late += h->late;
  const double window = c.seconds;
  // What the viewers got of the frames sent in the window.
  const double mb_per_s =
      static_cast<double>(in_window) * static_cast<double>(hosts[0]->bytes()) / window / 1e6;
  const double p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
  const double max =
      latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end()) / 1000.0;
  const bool holds = received == sent && gaps == 0 &&
                     sent + static_cast<uint64_t>(pairs) >= scheduled && p99 < 10.0;
  const double gb = mb_per_s * window / 1000.0;
  std::printf(
      "%5d  %7llu/%-7llu %5llu %5llu %8.0f  %7.2f %7.2f %7.2f  %7.0f%% %6.2f %6.2f  %6.1f %6.1f "
      "%6.1f %6.1f  %s\n",
      pairs, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(sent - received + gaps),
      static_cast<unsigned long long>(late), mb_per_s, p50, p99, max,
      100.0 * (cpu1 - cpu0) / window, (cpu1 - cpu0) / gb, (own1 - own0) / gb, rss0_kb / 1024.0,
      rss_mid_kb / 1024.0, rss_kb / 1024.0, hwm_kb / 1024.0, holds ? "holds" : "FAILS");
  // Figures taken while the machine is busy with more than this run say so.
  if (std::ifstream in("/proc/loadavg"); in) {
    double one = 0, five = 0;
    in >> one >> five;
    std::printf("       machine load average %.1f (1 min) %.1f (5 min)\n", one, five);
  }
  std::printf("       TCP segments retransmitted on the machine: %lld\n", retransmits);
  if (slow_count > 0) {
    const double per = 1.0 / static_cast<double>(slow_count);
    std::printf(
        "       %llu slow viewers (%.0f MB/s each): %.0f frames received and %.0f dropped per "
        "viewer, p50 %.0f p99 %.0f ms; the others are the table's\n",
        static_cast<unsigned long long>(slow_count), c.slow_mbps,
        static_cast<double>(slow_received) * per, static_cast<double>(slow_skipped) * per,
        percentile(slow_latency, 0.5), percentile(slow_latency, 0.99));
  }
  std::printf("       server threads' CPU:");
  for (size_t i = 0; i < threads1.size() && i < threads0.size(); ++i)
    std::printf(" %.0f%%", 100.0 * (threads1[i] - threads0[i]) / window);
  std::printf("\n");
  figures.print();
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
    } else if (flag == "--server-cpus" || flag == "--load-cpus") {
      cpu_set_t set;
      if (!parse_cpus(value, set)) return false;
      (flag == "--server-cpus" ? c.server_cpus : c.load_cpus) = value;
    } else if (flag == "--server") {
      c.server = value;
    } else if (flag == "--slow-viewers") {
      c.slow_viewers = std::stoi(value);
    } else if (flag == "--slow-mbps") {
      c.slow_mbps = std::stod(value);
    } else if (flag == "--ramp-seconds") {
      c.ramp_seconds = std::stod(value);
    } else {
      return false;
    }
  }
  return c.seconds > 0 && c.seconds <= 600 && c.ramp_seconds >= 0 && c.ramp_seconds <= 60 &&
         c.fps > 0 && c.threads > 0 && !c.pairs.empty() && c.slow_viewers >= 0 && c.slow_mbps > 0 &&
         std::all_of(c.pairs.begin(), c.pairs.end(), [&](int n) { return c.slow_viewers < n; }) &&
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
                   "[--fps F] [--threads T] [--server-cpus LIST] [--load-cpus LIST] "
                   "[--server PATH] [--slow-viewers K] [--slow-mbps R] [--ramp-seconds S]\n");
      return 2;
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "bench_signal_load: a flag's value is not a number\n");
    return 2;
  }
  // On a machine of eight processors or more, the server and the load get four each by default.
  if (c.server_cpus.empty() && c.load_cpus.empty() && std::thread::hardware_concurrency() >= 8) {
    c.server_cpus = "0-3";
    c.load_cpus = "4-7";
  }
  if (cpu_set_t set; !c.load_cpus.empty() && parse_cpus(c.load_cpus, set))
    sched_setaffinity(0, sizeof set, &set);
  std::printf(
      "murvex-signal load: %.0f frames/s of %zu bytes per host, pairs starting over %.0f s, then "
      "%.0f s measured per run, %d client threads, server on processors %s, load on %s\n",
      c.fps, c.frame_bytes, c.ramp_seconds, c.seconds, c.threads,
      c.server_cpus.empty() ? "any" : c.server_cpus.c_str(),
      c.load_cpus.empty() ? "any" : c.load_cpus.c_str());
  // s/GB is the server's processor time per GB relayed; "load" the same for this program.
  // RSS is the server's at the start, the middle and the end of the measured window.
  std::printf(
      "pairs  sent/received   lost  late     MB/s   p50 ms  p99 ms  max ms   server CPU s/GB"
      "   load   RSS MB at start, middle, end; HWM\n");
  try {
    for (int n : c.pairs) run(c, n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_signal_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
