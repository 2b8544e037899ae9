#pragma once
// What every connection of one server reaches: its threads, options, hub and limits.

#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "server/address_limiter.hpp"
#include "server/buffer_pool.hpp"
#include "server/context_stats.hpp"
#include "server/handshake_gate.hpp"
#include "server/hub.hpp"
#include "server/log_throttle.hpp"
#include "server/options.hpp"
#include "server/placement.hpp"
#include "server/queue_budget.hpp"

namespace murvex::signal {

struct Shared {
  Shared(std::vector<boost::asio::io_context*> c, Options o, std::shared_ptr<spdlog::logger> l);

  const std::vector<boost::asio::io_context*> contexts;
  const Options options;
  std::shared_ptr<spdlog::logger> log;
  AddressLimiter limiter;
  HandshakeGate handshakes;
  Placement placement;
  QueueBudget budget;
  std::shared_ptr<BufferPool> buffers;
  // Lines a client can cause at will.
  LogThrottle refusals, opened, closed, failed_handshakes, failed_accepts;
  std::atomic<uint64_t> next_number{1};
  std::vector<std::unique_ptr<ContextStats>> stats;  // one per context
  // Last, so that the connections it still holds at the end go before what they use.
  Hub hub;
};

}  // namespace murvex::signal
