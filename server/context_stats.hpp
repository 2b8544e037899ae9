#pragma once
// Relay figures of one I/O context, written by its thread only and read by the reporter.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace murvex::signal {

struct ContextStats {
  static constexpr size_t kBuckets = 101;  // 0.5 ms each, the last one for 50 ms and more
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> peak_queue{0};
  std::array<std::atomic<uint64_t>, kBuckets> latency{};

  void relayed(std::chrono::steady_clock::duration receive_to_sent);
  void queued(uint64_t bytes) {
    if (bytes > peak_queue.load(std::memory_order_relaxed))
      peak_queue.store(bytes, std::memory_order_relaxed);
  }
  // One line's worth, and a fresh start; `placed` is the sockets the context carries for
  // sessions.
  std::string take(unsigned placed);
};

}  // namespace murvex::signal
