#pragma once
// The memory that all connections' send queues may hold together. Each queue reports what it
// holds: the read buffers that its relayed messages keep alive, not only their bytes, since a
// small message read into a large buffer keeps the whole buffer. Past the budget, the queues
// furthest behind are told to drop their superseded frames first; when that is not enough, the
// worst of them are closed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace murvex::signal {

class Connection;

class QueueBudget {
 public:
  explicit QueueBudget(size_t limit) : limit_(limit) {}

  // What a queue must do to bring the total back under the budget.
  struct Order {
    std::shared_ptr<Connection> queue;
    bool close;  // else: drop its superseded frames
  };

  // The queue of `c` now holds `held` bytes, `supersedable` of them in frames that a newer one
  // behind them supersedes. Answers the orders when the total is past the budget, worst first.
  std::vector<Order> update(const Connection* c, const std::weak_ptr<Connection>& w, size_t held,
                            size_t supersedable);
  void remove(const Connection* c);
  size_t held() const;

 private:
  struct Entry {
    std::weak_ptr<Connection> queue;
    size_t held = 0;
    size_t supersedable = 0;
  };
  std::vector<Order> orders();

  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<const Connection*, Entry> entries_;
  size_t total_ = 0;
};

}  // namespace murvex::signal
