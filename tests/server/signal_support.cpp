/*
 * Runs the murvex-signal binary as a child process and talks to it in tests. ServerProcess forks
 * it with standard output on a pipe. A reader thread splits that pipe into lines under `mu_` and
 * wakes waiters, and the constructor waits for the listening line to learn the port. Client drives
 * a Beast WebSocket on its own io_context thread, where every read and write on `ws_` is chained.
 * Received messages cross to the test thread through `inbox_` under `mu_` and `cv_`. RawSocket and
 * the frame helpers build and split WebSocket bytes by hand, and the message helpers write the
 * protocol's JSON texts.
 */
#include "server/signal_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace murvex::signal::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Starts the server with its standard output (and, when `err_fd` is set, standard error) on
// pipes. Answers the pid.
pid_t spawn(const std::vector<std::string>& flags, int out_fd, int err_fd,
            bool small_quarantine = false, unsigned long open_files = 0,
            unsigned long open_files_hard = 0) {
  // The binary comes first, as both argv[0] and the path execv runs; `argv` points into the
  // strings of `args`, so they must stay alive until execv.
  std::vector<std::string> args = {MURVEX_SIGNAL_BIN};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 gives the standard descriptors copies without close-on-exec, so they survive execv
    // while the original pipe ends, opened with O_CLOEXEC, close.
    dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    if (small_quarantine) {
      const char* asan = getenv("ASAN_OPTIONS");
      // Appends to any existing ASAN_OPTIONS rather than replacing them.
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
    }
    // Runs only when a soft limit is asked for and the current limits could be read; the hard
    // limit stays as it was unless `open_files_hard` is non-zero.
    if (rlimit files{}; open_files > 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = open_files;
      if (open_files_hard > 0) files.rlim_max = open_files_hard;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit leaves the stdio buffers copied by fork unflushed, and
    // the waiting side sees exit code 127.
    _exit(127);
  }
  return pid;
}

// waitpid with a bounded wait; the exit code, or -1.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG every 10ms instead of blocking, so the deadline holds; a 10s timeout allows
  // about 1000 polls.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A death by signal, such as an unhandled SIGTERM, answers -1 just like a timeout.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      // On the deadline the child is killed and reaped with a blocking waitpid, so no zombie is
      // left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> flags, bool measured_memory,
                             unsigned long open_files, unsigned long open_files_hard) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Port 0 lets the kernel pick a free port, which the server then reports in its "listening on"
  // line.
  flags.insert(flags.begin(), {"--listen", "127.0.0.1:0"});
  pid_ = spawn(flags, fds[1], -1, measured_memory, open_files, open_files_hard);
  // The parent drops its write end so the reader sees end of file once the child's copy closes.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
  const std::string marker = "listening on 127.0.0.1:";
  // wait_for_line also answers false early when the output ends, as when the server exits on bad
  // flags; stop() then reaps it and the captured output goes into the exception.
  if (!wait_for_line(marker, 10s)) {
    stop();
    throw std::runtime_error("murvex-signal did not start:\n" + output());
  }
  std::lock_guard lock(mu_);
  for (const auto& line : lines_) {
    if (const auto at = line.find(marker); at != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(line.substr(at + marker.size())));
      break;
    }
  }
}

ServerProcess::~ServerProcess() { stop(); }

int ServerProcess::stop() {
  // pid_ becomes -1 after the first stop, so later calls, the destructor's included, return the
  // stored status without signalling again.
  if (pid_ <= 0) return exit_status_;
  kill(pid_, SIGTERM);
  exit_status_ = wait_exit(pid_, 10s);
  pid_ = -1;
  // Joined after the child is reaped, when the pipe has usually reached end of file and
  // read_output has returned.
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

void ServerProcess::read_output(int fd) {
  // Bytes after the last newline wait in `pending` for the next read; a final line without a
  // newline is dropped at end of file.
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A chunk "a\nb\nc" adds "a" and "b" and keeps "c", with one lock and one notification per
    // line.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool ServerProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate stops on a match or on end of output; the any_of afterwards tells the two apart,
  // so end of output without a match answers false.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_)
      if (line.find(needle) != std::string::npos) return true;
    return eof_;
  }) && std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
           return line.find(needle) != std::string::npos;
         });
}

std::string ServerProcess::output() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

long ServerProcess::status_kb(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test on "field:"; "VmRSS:\t  1234 kB" gives 1234, as stol skips the leading blanks
    // and stops at " kB".
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string ServerProcess::limit(const std::string& name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return line;
  return {};
}

ExitResult run_to_exit(const std::vector<std::string>& flags) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(flags, devnull, err[1]);
  close(devnull);
  // Closing the parent's write end lets the read below see end of file when the child exits.
  close(err[1]);
  ExitResult result;
  char chunk[4096];
  pollfd p{err[0], POLLIN, 0};
  // Reads until end of file, an error, or 10 seconds without data; wait_exit then gives the
  // process 5 more seconds before killing it.
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = read(err[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.err.append(chunk, static_cast<size_t>(n));
  }
  close(err[0]);
  result.status = wait_exit(pid, 5s);
  return result;
}

Client::Client(uint16_t port, const std::string& source, int receive_buffer) : ws_(io_) {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.open(tcp::v4());
  // Set before connect, since TCP settles its window scaling during the connection handshake.
  if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  // Port 0 picks only the local address and lets the kernel choose the port.
  socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws_.read_message_max(64 << 20);
  ws_.write_buffer_bytes(1 << 20);  // fewer, larger writes of masked frames
  // The handshake runs synchronously on the constructing thread before the I/O thread starts, so a
  // failure throws from the constructor.
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  thread_ = std::thread([this] {
    // The work guard keeps run() from returning while no operation is pending, such as while
    // reading is paused.
    auto guard = net::make_work_guard(io_);
    io_.run();
  });
  // Posted so the first read starts on the I/O thread, where every later read and write also runs.
  net::post(io_, [this] { read_next(); });
}

Client::~Client() {
  // stop() makes run() return despite the work guard and pending operations, so the join cannot
  // hang.
  io_.stop();
  thread_.join();
}

void Client::read_next() {
  {
    std::lock_guard lock(mu_);
    // Beast allows one outstanding read; `reading_` stops resume_reading from starting a second,
    // and `paused_` leaves the socket unread so the server's writes back up.
    if (paused_ || closed_ || reading_) return;
  }
  reading_ = true;
  ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
    reading_ = false;
    std::lock_guard lock(mu_);
    if (ec) {
      // Any read error, a normal close from the server included, marks the client closed and ends
      // the read chain.
      closed_ = true;
    } else {
      inbox_.push_back(beast::buffers_to_string(buffer_.cdata()));
      buffer_.consume(buffer_.size());
    }
    cv_.notify_all();
    // Posted rather than called, so it runs after this handler and checks `paused_` afresh.
    if (!ec) net::post(io_, [this] { read_next(); });
  });
}

void Client::send(std::string text, bool binary) {
  // The text moves to the I/O thread, the only one that touches `outbox_`, so send may be called
  // from any thread.
  net::post(io_, [this, text = std::move(text), binary]() mutable {
    outbox_.emplace_back(std::move(text), binary);
    write_next();
  });
}

void Client::write_next() {
  // One write at a time; queued messages follow in order from the completion handler.
  if (writing_ || outbox_.empty()) return;
  writing_ = true;
  ws_.binary(outbox_.front().second);
  // The buffer points into the front entry, which a deque keeps in place while others are
  // appended, until the handler pops it.
  ws_.async_write(net::buffer(outbox_.front().first), [this](beast::error_code ec, size_t) {
    writing_ = false;
    outbox_.pop_front();
    if (!ec) write_next();
  });
}

std::optional<std::string> Client::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Messages come out in arrival order; nullopt when none arrives in time.
  if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  std::string text = std::move(inbox_.front());
  inbox_.pop_front();
  return text;
}

bool Client::quiet(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Only waits; the message stays queued for a later recv.
  return !cv_.wait_for(lock, wait, [&] { return !inbox_.empty(); });
}

void Client::pause_reading() {
  std::lock_guard lock(mu_);
  // A read already pending still completes and queues its message; only the next one is held back.
  paused_ = true;
}

void Client::resume_reading() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  net::post(io_, [this] { read_next(); });
}

bool Client::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void Client::close(bool abrupt) {
  net::post(io_, [this, abrupt] {
    if (abrupt) {
      beast::error_code ec;
      // Ends the TCP connection without a close frame; errors are dropped into `ec`, and the
      // pending read then fails, which sets `closed_`.
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    } else {
      ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    }
  });
}

RawSocket::RawSocket(uint16_t port, const std::string& source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  // A failed bind closes the socket and leaves fd_ at -1, which the check below turns into the
  // same "connect failed" exception.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawSocket::~RawSocket() { ::close(fd_); }

void RawSocket::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of SIGPIPE; partial
    // sends resume from where they stopped.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawSocket::read_all(std::chrono::milliseconds timeout) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Ends on timeout or poll error without setting eof_; only recv returning zero or an error
    // marks the connection closed.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

bool RawSocket::closed_within(std::chrono::milliseconds timeout) {
  read_all(timeout);
  return eof_;
}

std::string RawSocket::read_some(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Once eof_ is set, answers empty at once without polling.
  if (eof_ || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char chunk[4096];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return {};
  }
  return std::string(chunk, static_cast<size_t>(n));
}

std::string handshake_request(uint16_t port, const std::string& key, const std::string& origin) {
  std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  "\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  return r + "\r\n";
}

std::string close_frame(uint16_t code) {
  // FIN and close; masked, two bytes of payload; a zero mask leaves them as they are.
  return std::string{
      '\x88', '\x82', 0, 0, 0, 0, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

std::string client_frame(unsigned char opcode, std::string_view payload) {
  // FIN bit 0x80 plus the opcode, so text opcode 1 gives 0x81.
  std::string f{static_cast<char>(0x80 | opcode)};
  // With the mask bit 0x80 set, a length below 126 fits the second byte, up to 65535 uses 126 and
  // two big-endian bytes, and beyond that 127 and eight bytes; 300 gives 0xfe, 0x01, 0x2c.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += '\xfe';
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>(payload.size() >> shift);
  } else {
    f += '\xff';
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(payload.size() >> shift);
  }
  const char key[4] = {'\x5a', '\x0f', '\x33', '\x71'};
  f.append(key, 4);
  // Payload byte i is XORed with key[i % 4].
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::vector<std::pair<unsigned, std::string>> server_frames(std::string& bytes) {
  std::vector<std::pair<unsigned, std::string>> frames;
  size_t at = 0;
  for (;;) {
    if (bytes.size() - at < 2) break;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Server frames carry no mask, so the header is 2, 4 or 10 bytes; 0x7f drops the mask bit.
    size_t len = h[1] & 0x7f, header = len == 126 ? 4 : len == 127 ? 10 : 2;
    if (bytes.size() - at < header) break;
    if (len >= 126) {
      len = 0;
      for (size_t i = 2; i < header; ++i) len = len << 8 | h[i];
    }
    if (bytes.size() - at - header < len) break;
    // The opcode keeps the whole first byte, FIN included, so a final text frame reads 0x81.
    frames.emplace_back(h[0], bytes.substr(at + header, len));
    at += header + len;
  }
  // Whole frames leave `bytes`, and a partial one stays for the next call to complete.
  bytes.erase(0, at);
  return frames;
}

std::string register_msg(const std::string& peer_id) {
  // The x delimiter lets the raw string hold the ")" in the user agent.
  return R"({"type":"register","peerId":)" + json::quote(peer_id) +
         R"x(,"info":{"userAgent":"Mozilla/5.0 (X11; Linux x86_64)","platform":"Linux x86_64"}})x";
}

std::string lookup_msg(const std::string& peer_id) {
  return R"({"type":"lookup","peerId":)" + json::quote(peer_id) + "}";
}

std::string connect_msg(const std::string& from, const std::string& to) {
  return R"({"type":"connect","from":)" + json::quote(from) + R"(,"to":)" + json::quote(to) + "}";
}

std::string relay_msg(const std::string& from, const std::string& session_id,
                      const std::string& raw_payload) {
  // raw_payload goes in unquoted, so it must already be JSON text such as {}.
  return R"({"type":"relay","from":)" + json::quote(from) + R"(,"sessionId":)" +
         json::quote(session_id) + R"(,"payload":)" + raw_payload + "}";
}

std::string disconnect_msg(const std::string& session_id, const std::string& from) {
  return R"({"type":"disconnect","sessionId":)" + json::quote(session_id) + R"(,"from":)" +
         json::quote(from) + "}";
}

std::string next(Client& c, std::chrono::milliseconds timeout) {
  // A missing message becomes a fixed text, which parsed() turns into an empty object.
  return c.recv(timeout).value_or("<no message>");
}

ojson parsed(const std::string& text) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const ojson j = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? ojson::object() : j;
}

ojson next_json(Client& c) { return parsed(next(c)); }

std::string open_session(Client& asker, const std::string& asker_id, Client& asked,
                         const std::string& asked_id) {
  asker.send(connect_msg(asker_id, asked_id));
  const ojson pending = next_json(asker);
  const ojson request = next_json(asked);
  // EXPECT rather than ASSERT, so the test continues after a mismatch, with an empty id when none
  // came.
  EXPECT_EQ(pending.value("type", ""), "connect-pending") << pending;
  EXPECT_EQ(request.value("type", ""), "connection-request") << request;
  return pending.value("sessionId", "");
}

}  // namespace murvex::signal::test
