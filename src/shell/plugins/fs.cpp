// The fs plug-in: read {path} answers the file's bytes; write {path, data} replaces it with
// `data` (bytes). Reads run on the blocking pool so a slow disk never stalls the window.

#include "shell/plugins/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "json/args.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {

Result<std::vector<uint8_t>> read_regular_file(const std::string& path, size_t limit) {
  // Non-blocking: opening a named pipe must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return error("failed to open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string failed = "failed to read " + path + ": ";
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error(failed + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return error(failed + "not a regular file");
  const std::string too_large =
      failed + "the file is larger than " + std::to_string(limit >> 20) + " MiB";
  if (static_cast<uint64_t>(st.st_size) > limit) return error(too_large);

  // The size is only a hint: the file may grow or shrink while it is read.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > limit) return error(too_large);
      bytes.resize(std::min(limit + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(failed + std::strerror(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) return error(too_large);
  bytes.resize(used);
  return bytes;
}

namespace {

class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    const std::string cmd = "plugin:fs|" + std::string(command);
    if (command != "read" && command != "write") return false;
    auto path = json::read_arg(cmd, args, "path", json::read_string);
    if (!path) return reply(failure(path.error())), true;
    if (command == "read") {
      boost::asio::post(runtime::blocking(),
                        [path = std::move(path).value(), reply = std::move(reply)] {
                          auto bytes = read_regular_file(path, kMaxFsRead);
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
    std::string data;
    for (const auto& b : *it) {
      auto v = json::read_u8(b);
      if (!v) {
        return reply(failure("invalid args `data` for command `" + cmd + "`: " + v.error())), true;
      }
      data += static_cast<char>(v.value());
    }
    std::ofstream out(path.value(), std::ios::binary | std::ios::trunc);
    if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size()))) {
      reply(failure("failed to write " + path.value()));
      return true;
    }
    reply(null_answer());
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> fs_plugin() { return std::make_shared<FsPlugin>(); }

}  // namespace murvex::shell
