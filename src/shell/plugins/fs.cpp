// The fs plug-in: read {path} answers the file's bytes; write {path, data} replaces it with
// `data` (bytes). Both run on the blocking pool so a slow disk never stalls the window, and
// both touch regular files only: a named pipe or a device could block them for good, and even
// opening one to refuse it would disturb whoever waits at its other end.

#include "shell/plugins/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "json/args.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {
namespace {

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

std::string too_large_text(const std::string& failed, std::string_view what, size_t limit) {
  return failed + "the " + std::string(what) + " is larger than " + std::to_string(limit >> 20) +
         " MiB";
}

}  // namespace

Result<std::vector<uint8_t>> read_regular_file(const std::string& path, size_t limit) {
  const std::string failed = "failed to read " + path + ": ";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return error("failed to open " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return error(failed + "not a regular file");
  // Non-blocking: should the path name a pipe by now, the open must not wait for a writer.
  Closer file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return error("failed to open " + path + ": " + std::strerror(errno));
  if (::fstat(file.fd, &st) != 0) return error(failed + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return error(failed + "not a regular file");
  const std::string too_large = too_large_text(failed, "file", limit);
  if (static_cast<uint64_t>(st.st_size) > limit) return error(too_large);

  // The size is only a hint: the file may grow or shrink while it is read.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > limit) return error(too_large);
      bytes.resize(std::min(limit + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(failed + std::strerror(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) return error(too_large);
  bytes.resize(used);
  return bytes;
}

Result<void> write_regular_file(const std::string& path, std::span<const uint8_t> data) {
  const std::string failed = "failed to write " + path + ": ";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return error(failed + "not a regular file");
  } else if (errno != ENOENT) {
    return error("failed to open " + path + ": " + std::strerror(errno));
  }
  // Not truncated at the open: only once the descriptor is known to be a regular file. Should
  // the path name a pipe by now, the non-blocking open fails rather than wait for a reader.
  Closer file{::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666)};
  if (file.fd < 0) return error("failed to open " + path + ": " + std::strerror(errno));
  if (::fstat(file.fd, &st) != 0) return error(failed + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return error(failed + "not a regular file");
  if (::ftruncate(file.fd, 0) != 0) return error(failed + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(failed + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return error(failed + std::strerror(errno));
  return {};
}

namespace {

class FsPlugin final : public Plugin {
 public:
  explicit FsPlugin(size_t limit) : limit_(limit) {}

  std::string_view name() const override { return "fs"; }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    const std::string cmd = "plugin:fs|" + std::string(command);
    if (command != "read" && command != "write") return false;
    auto path = json::read_arg(cmd, args, "path", json::read_string);
    if (!path) return reply(failure(path.error())), true;
    if (command == "read") {
      boost::asio::post(runtime::blocking(),
                        [path = std::move(path).value(), limit = limit_, reply = std::move(reply)] {
                          auto bytes = read_regular_file(path, limit);
                          if (!bytes) return reply(failure(bytes.error()));
                          std::string text;
                          text.reserve(bytes.value().size() * 4 + 2);
                          json::append_bytes(text, bytes.value());
                          reply(json_answer(std::move(text)));
                        });
      return true;
    }
    const auto it = args.find("data");
    if (it == args.end() || !it->is_array()) {
      reply(failure("invalid args `data` for command `" + cmd + "`: expected a list of bytes"));
      return true;
    }
    if (it->size() > limit_) {
      reply(failure(too_large_text("failed to write " + path.value() + ": ", "data", limit_)));
      return true;
    }
    std::vector<uint8_t> data;
    data.reserve(it->size());
    for (const auto& b : *it) {
      auto v = json::read_u8(b);
      if (!v) {
        return reply(failure("invalid args `data` for command `" + cmd + "`: " + v.error())), true;
      }
      data.push_back(v.value());
    }
    boost::asio::post(runtime::blocking(), [path = std::move(path).value(), data = std::move(data),
                                            reply = std::move(reply)] {
      reply(answer_from(write_regular_file(path, data)));
    });
    return true;
  }

 private:
  const size_t limit_;
};

}  // namespace

std::shared_ptr<Plugin> fs_plugin(size_t limit) { return std::make_shared<FsPlugin>(limit); }
std::shared_ptr<Plugin> fs_plugin() { return fs_plugin(kMaxFsBytes); }

}  // namespace murvex::shell
