#pragma once
// Read buffers of all connections. A connection reads into one buffer; when a relayed message
// still reads it, the connection takes another from here, and the message's last write gives it
// back. A stream of frames needs few spares, since each comes back a write later; spares past
// one per open connection or kSpareBytes are freed, so that a burst of frames queued for slow
// receivers is not kept after it.

#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace murvex::signal {

// Read buffers above this size are freed after their message rather than kept for the next.
constexpr size_t kKeptReadBuffer = 4 << 20;

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr size_t kSpareBytes = 64 << 20;

  std::shared_ptr<boost::beast::flat_buffer> take();
  void opened();
  void closed();
  // Spare buffers and their bytes.
  std::pair<size_t, size_t> spare();

 private:
  void give(boost::beast::flat_buffer* p);

  std::mutex mu_;
  std::vector<std::unique_ptr<boost::beast::flat_buffer>> spare_;
  size_t spare_bytes_ = 0;
  size_t connections_ = 0;
};

}  // namespace murvex::signal
