#include "transfer/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/logging.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"

namespace murvex::transfer {
namespace {

constexpr size_t kChunkSize = 65536;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_job(F f) {
  co_return f();
}

// Runs `f` on the blocking pool, every value named before it is awaited.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F f) {
  auto job = blocking_job(std::move(f));
  auto done =
      boost::asio::co_spawn(runtime::blocking(), std::move(job), boost::asio::use_awaitable);
  auto result = co_await std::move(done);
  co_return result;
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("murvex::transfer");
  return logger;
}

Error io_error(int code) {
  return error("IO error: " + std::system_category().message(code) + " (os error " +
               std::to_string(code) + ")");
}

Error send_error() { return error("Send error: channel closed"); }

// A path with an embedded NUL cannot name anything; it is treated like any other failed lookup.
bool stat_path(const std::string& path, struct stat& st, int& err) {
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
    return false;
  }
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// The last component, where '/' and '\\' both separate and "." components are skipped;
// "unknown" when that component is ".." or the path has none (a root, ".", "").
std::string file_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = path.find_first_of("/\\", i);
    const size_t stop = end == std::string_view::npos ? path.size() : end;
    const std::string_view part = path.substr(i, stop - i);
    if (!part.empty() && part != ".") last = part;
    i = stop + 1;
  }
  if (last.empty() || last == "..") return "unknown";
  return std::string(last);
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// An open refused for what the path names, not by the system: no error code of its own.
constexpr int kNotRegular = -1;

struct Opened {
  int fd = -1;
  int err = 0;
};

// Linux opens a directory read-only without complaint; reading one is what fails. Pipes,
// sockets and devices may never end or never answer, so only regular files are read.
int refusal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  return 0;
}

Opened open_for_reading(const std::string& path) {
  // Looked at before the open: opening a named pipe, even only to refuse it, would let a writer
  // blocked on it go on into a pipe that is closed unread.
  struct stat st;
  int err = 0;
  if (!stat_path(path, st, err)) return {-1, err};
  if ((err = refusal(st)) != 0) return {-1, err};
  // Without O_NONBLOCK a path swapped for a named pipe meanwhile would wait for a writer,
  // holding a blocking-pool thread; it changes nothing for the reads of a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {-1, errno};
  // What was opened is what is read, whatever the path names by now.
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else {
    err = refusal(st);
  }
  if (err != 0) {
    ::close(fd);
    return {-1, err};
  }
  return {fd, 0};
}

// Bytes read, or minus the error code.
ssize_t read_once(int fd, uint8_t* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// The blocking-pool jobs are named structs rather than capturing lambdas: GCC 12 copies a
// lambda's captures wrongly when the lambda is made inside a coroutine.
struct Meta {
  bool ok;
  int err;
  uint64_t size;
};

struct StatJob {
  std::string path;
  Meta operator()() const {
    struct stat s;
    int e = 0;
    if (!stat_path(path, s, e)) return {false, e, 0};
    return {true, 0, static_cast<uint64_t>(s.st_size)};
  }
};

struct OpenJob {
  std::string path;
  Opened operator()() const { return open_for_reading(path); }
};

struct ReadJob {
  int fd;
  uint8_t* buffer;
  ssize_t operator()() const { return read_once(fd, buffer, kChunkSize); }
};

std::string progress_json(const std::string& id, uint32_t progress, uint64_t sent, uint64_t total) {
  json::Writer w(96);
  w.begin_object();
  w.key("id").string(id);
  w.key("progress").uint(progress);
  w.key("bytes_sent").uint(sent);
  w.key("total_bytes").uint(total);
  w.end_object();
  return w.take();
}

}  // namespace

uint32_t progress_percent(uint64_t bytes_sent, uint64_t total_bytes) {
  const double p = static_cast<double>(bytes_sent) / static_cast<double>(total_bytes) * 100.0;
  if (std::isnan(p) || p <= 0.0) return 0;
  if (p >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(p);
}

std::string to_json(const FileInfo& info) {
  json::Writer w(64);
  w.begin_object();
  w.key("name").string(info.name);
  w.key("size").uint(info.size);
  w.end_object();
  return w.take();
}

boost::asio::awaitable<Result<FileInfo>> file_info(std::string path) {
  struct stat st;
  int err = 0;
  if (!stat_path(path, st, err)) co_return error("File not found: " + path);

  StatJob job{path};
  const Meta meta = co_await on_blocking_pool(std::move(job));
  if (!meta.ok) co_return io_error(meta.err);
  co_return FileInfo{file_name(path), meta.size};
}

boost::asio::awaitable<Result<void>> stream_file(std::shared_ptr<AppHandle> app,
                                                 std::string file_id, std::string path,
                                                 network::MessageSender tx) {
  auto looked_up = co_await file_info(path);
  if (!looked_up) co_return Error{looked_up.error()};
  const FileInfo info = std::move(looked_up).value();

  // Messages and results are named around each co_await: GCC 12 mishandles temporaries and
  // conditions that contain one.
  network::ProtocolMessage start = network::FileStart{file_id, info.name, info.size, std::nullopt};
  bool sent = co_await tx.send(std::move(start));
  if (!sent) co_return send_error();

  OpenJob open_job{path};
  const Opened opened = co_await on_blocking_pool(std::move(open_job));
  if (opened.fd < 0) {
    co_return opened.err == kNotRegular ? error("IO error: Not a regular file")
                                        : io_error(opened.err);
  }
  Fd file(opened.fd);

  // One buffer for the whole transfer; each chunk's message gets its own copy of the bytes.
  std::vector<uint8_t> buffer(kChunkSize);
  uint64_t bytes_sent = 0;
  for (;;) {
    ReadJob read_job{file.fd, buffer.data()};
    const ssize_t n = co_await on_blocking_pool(read_job);
    if (n < 0) co_return io_error(static_cast<int>(-n));
    if (n == 0) break;

    network::ProtocolMessage chunk =
        network::FileChunk{file_id, bytes_sent, network::Bytes(buffer.begin(), buffer.begin() + n)};
    sent = co_await tx.send(std::move(chunk));
    if (!sent) co_return send_error();
    bytes_sent += static_cast<uint64_t>(n);
    app->emit("file-progress", progress_json(file_id, progress_percent(bytes_sent, info.size),
                                             bytes_sent, info.size));
  }

  network::ProtocolMessage end = network::FileEnd{file_id, hex16(bytes_sent)};
  sent = co_await tx.send(std::move(end));
  if (!sent) co_return send_error();
  app->emit("file-complete", "{\"id\":" + json::quote(file_id) + "}");
  log()->info("File transfer complete: {} ({} bytes)", info.name, bytes_sent);
  co_return Result<void>{};
}

}  // namespace murvex::transfer
