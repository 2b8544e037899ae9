#pragma once
// The real murvex-signal in a child process, and a WebSocket client that talks to it.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murvex::signal::test {

using namespace std::chrono_literals;

// murvex-signal listening on a free loopback port; stopped with SIGTERM when destroyed. With
// `measured_memory`, AddressSanitizer (when the tests run under it) keeps only a small quarantine
// of freed blocks, so that the resident size shows what the server holds. A non-zero
// `open_files` is the soft limit of descriptors the server starts with, and a non-zero
// `open_files_hard` the hard one.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> flags = {}, bool measured_memory = false,
                         unsigned long open_files = 0, unsigned long open_files_hard = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then the exit status (-1 when it did not exit normally within the wait). A second
  // call answers the same status.
  int stop();
  // Whether some line of standard output contains `needle`, waiting up to `timeout`.
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout = 5s);
  std::string output() const;
  // A field of /proc/<pid>/status in kB, e.g. "VmRSS" or "VmHWM".
  long status_kb(const std::string& field) const;
  // The line of /proc/<pid>/limits that starts with `name`, e.g. "Max open files".
  std::string limit(const std::string& name) const;

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int exit_status_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

struct ExitResult {
  int status = -1;  // exit code, -1 when killed or still running after the wait
  std::string err;  // standard error
};
// Runs murvex-signal with `flags` and waits for it to exit by itself.
ExitResult run_to_exit(const std::vector<std::string>& flags);

// A WebSocket client on its own I/O thread. Received text messages queue up until recv().
class Client {
 public:
  // Throws when the connection or handshake fails. `source` is the local address to connect
  // from, another loopback address standing for another machine. A non-zero `receive_buffer`
  // is the socket's receive buffer, as a slow device's small one.
  explicit Client(uint16_t port, const std::string& source = "127.0.0.1", int receive_buffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string text, bool binary = false);
  std::optional<std::string> recv(std::chrono::milliseconds timeout = 5s);
  // True when no message arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = 200ms);
  // Stops taking messages off the socket (nor answering pings) until resume_reading().
  void pause_reading();
  void resume_reading();
  // Whether the server has closed the socket, waiting up to `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // A closing handshake, or an abrupt close of the TCP connection.
  void close(bool abrupt = false);

 private:
  void read_next();
  void write_next();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::deque<std::pair<std::string, bool>> outbox_;  // touched on the I/O thread only
  bool closed_ = false;
  bool paused_ = false;
  bool reading_ = false;  // I/O thread only
  bool writing_ = false;  // I/O thread only
};

// A plain TCP connection to the server, for what a WebSocket library would not send.
class RawSocket {
 public:
  // Throws when the connection fails.
  explicit RawSocket(uint16_t port, const std::string& source = "127.0.0.1");
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void write(std::string_view bytes);
  // What arrives until the server closes the connection or `timeout` passes.
  std::string read_all(std::chrono::milliseconds timeout = 5s);
  // Whether the server closed the connection by then; what arrived meanwhile is passed over.
  bool closed_within(std::chrono::milliseconds timeout);
  // What one read brings within `timeout`; empty when nothing came or the server closed.
  std::string read_some(std::chrono::milliseconds timeout);
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
};

// An opening handshake as a browser writes it; no Origin line when `origin` is empty.
std::string handshake_request(uint16_t port, const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==",
                              const std::string& origin = "");
// A masked close frame with `code`, as a client sends it.
std::string close_frame(uint16_t code);
// A client frame, masked with a key that changes the bytes.
std::string client_frame(unsigned char opcode, std::string_view payload);
// The server's frames in `bytes` (unmasked, unfragmented), as opcode and payload; stops at the
// first one not whole yet and leaves it in `bytes`.
std::vector<std::pair<unsigned, std::string>> server_frames(std::string& bytes);

// The messages of the protocol, as a client writes them.
std::string register_msg(const std::string& peer_id);
std::string lookup_msg(const std::string& peer_id);
std::string connect_msg(const std::string& from, const std::string& to);
std::string relay_msg(const std::string& from, const std::string& session_id,
                      const std::string& raw_payload);
std::string disconnect_msg(const std::string& session_id, const std::string& from);

using ojson = nlohmann::ordered_json;

// The client's next message, or "<no message>" when none comes within `timeout`.
std::string next(Client& c, std::chrono::milliseconds timeout = 5s);
// `text` as JSON; an empty object when it is not JSON.
ojson parsed(const std::string& text);
ojson next_json(Client& c);

// A session that `asker` asks `asked` for, both told as the protocol says; answers its id.
std::string open_session(Client& asker, const std::string& asker_id, Client& asked,
                         const std::string& asked_id);

}  // namespace murvex::signal::test
