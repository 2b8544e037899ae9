#pragma once
// Command-line flags of murvex-signal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvex::signal {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 9090;
  size_t max_message_bytes = 8 * 1024 * 1024;
  // Per connection. Four messages of the largest size, or about 45 frames of 700 KB (1.5 s of
  // video at 30 per second): a short stall of a viewer loses nothing, a stuck one costs at most
  // this much before its oldest relayed frames are dropped.
  size_t max_queue_bytes = 32 * 1024 * 1024;
  unsigned max_connections_per_ip = 64;
  unsigned idle_timeout_seconds = 60;
  // Sockets still in their opening handshake, per address and in all; past either bound the
  // oldest is dropped.
  unsigned max_handshakes_per_ip = 64;
  unsigned max_handshakes = 512;
  // The memory that all send queues together may hold; past it, the queues furthest behind
  // lose their superseded frames, then the worst of them are closed.
  size_t max_total_queue_bytes = 256 * 1024 * 1024;
  // Origins of browser pages that may connect, besides clients that send no Origin ("*": any).
  std::vector<std::string> allowed_origins = {"murvex://localhost"};
  // "lookup" and "connect" per socket and per address: a person types a few ids a minute.
  unsigned request_rate = 10;
  unsigned request_burst = 20;
  unsigned address_request_rate = 40;
  unsigned address_request_burst = 80;
  // Sessions one socket may hold; a new one past it ends the socket's oldest pending one.
  unsigned max_sessions_per_socket = 16;
  // Ids remembered as "found" after they go offline.
  size_t max_known_ids = 100'000;
  // A log line of relay figures per context every so many seconds; 0: none.
  unsigned stats_seconds = 0;
};

struct ParsedOptions {
  std::optional<Options> options;  // empty on error or --help
  std::string error;               // set on error
  bool help = false;
};

// Reads the arguments after the program name.
ParsedOptions parse_options(std::span<const std::string_view> args);

extern const char* const kUsage;

}  // namespace murvex::signal
