/*
 * Pools read buffers, keeping at most one spare per open connection and kSpareBytes of spares in
 * all. take returns a shared_ptr whose deleter hands the buffer to give, capturing the pool
 * through shared_from_this, so the pool must be owned by a shared_ptr.
 */
#include "server/buffer_pool.hpp"

namespace murvex::signal {

using boost::beast::flat_buffer;

std::shared_ptr<flat_buffer> BufferPool::take() {
  std::unique_ptr<flat_buffer> b;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
      spare_bytes_ -= b->capacity();
    }
  }
  if (!b) b = std::make_unique<flat_buffer>();
  return {b.release(), [pool = shared_from_this()](flat_buffer* p) { pool->give(p); }};
}

void BufferPool::opened() {
  std::lock_guard lock(mu_);
  ++connections_;
}

void BufferPool::closed() {
  std::lock_guard lock(mu_);
  --connections_;
  // Each close lowers the bound by one, so freeing a single spare restores it.
  if (spare_.size() > connections_) {
    spare_bytes_ -= spare_.back()->capacity();
    spare_.pop_back();
  }
}

std::pair<size_t, size_t> BufferPool::spare() {
  std::lock_guard lock(mu_);
  return {spare_.size(), spare_bytes_};
}

void BufferPool::give(flat_buffer* p) {
  std::unique_ptr<flat_buffer> b(p);
  b->consume(b->size());
  if (b->capacity() > kKeptReadBuffer) return;
  std::lock_guard lock(mu_);
  if (spare_.size() >= connections_ || spare_bytes_ + b->capacity() > kSpareBytes) return;
  spare_bytes_ += b->capacity();
  spare_.push_back(std::move(b));
}

}  // namespace murvex::signal
