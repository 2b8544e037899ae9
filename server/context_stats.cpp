/*
 * Sorts relay delays into half-millisecond buckets and turns the context's counters into one
 * report line, zeroing each as it is read so that each line covers only the time since the one
 * before.
 */
#include "server/context_stats.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>

namespace murvex::signal {

void ContextStats::relayed(std::chrono::steady_clock::duration receive_to_sent) {
  // Microseconds over 500 give the bucket: 1.3 ms is 1300 us, bucket 2, which covers 1.0 to 1.5
  // ms.
  const int64_t half_ms =
      std::chrono::duration_cast<std::chrono::microseconds>(receive_to_sent).count() / 500;
  latency[std::min<size_t>(kBuckets - 1, static_cast<size_t>(std::max<int64_t>(0, half_ms)))]
      .fetch_add(1, std::memory_order_relaxed);
}

std::string ContextStats::take(unsigned placed) {
  std::array<uint64_t, kBuckets> counts;
  uint64_t total = 0;
  for (size_t i = 0; i < kBuckets; ++i) total += counts[i] = latency[i].exchange(0);
  // Answers the upper edge of the first bucket whose running count passes q of the total; with no
  // relays, 0.0.
  const auto quantile = [&](double q) {
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i)
      if ((seen += counts[i]) > q * static_cast<double>(total)) return (i + 1) * 0.5;
    return 0.0;
  };
  return fmt::format(
      "{} relayed, {} dropped, receive to sent p50 {:.1f} p99 {:.1f} ms, peak "
      "queue {:.1f} MB, read {:.1f} MB, {} sockets placed",
      total, dropped.exchange(0), quantile(0.5), quantile(0.99),
      static_cast<double>(peak_queue.exchange(0)) / 1e6,
      static_cast<double>(read_bytes.exchange(0)) / 1e6, placed);
}

}  // namespace murvex::signal
