/*
 * Keeps a running total of the bytes that each connection's send queue reports, keyed by the
 * connection's address, under one mutex. When an update pushes the total past the limit, the
 * largest queues are first told to drop their supersedable bytes and then closed until the total
 * fits. The figures are lowered at once, as if each order had been obeyed.
 */
#include "server/queue_budget.hpp"

#include <algorithm>

namespace murvex::signal {

std::vector<QueueBudget::Order> QueueBudget::update(const Connection* c,
                                                    const std::weak_ptr<Connection>& w, size_t held,
                                                    size_t supersedable) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[c];
  // A new entry's pointer is empty and so expired, and it is filled here; a live one is kept.
  if (e.queue.expired()) e.queue = w;
  total_ = total_ - e.held + held;
  e.held = held;
  e.supersedable = supersedable;
  // An emptied queue leaves the map, so every entry holds some bytes.
  if (held == 0) entries_.erase(c);
  return total_ > limit_ ? orders() : std::vector<Order>{};
}

void QueueBudget::remove(const Connection* c) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(c);
  if (it == entries_.end()) return;
  total_ -= it->second.held;
  entries_.erase(it);
}

size_t QueueBudget::held() const {
  std::lock_guard lock(mu_);
  return total_;
}

// The queues' own reports correct what is assumed here once they have acted, so an order is
// not given twice for the same bytes meanwhile.
std::vector<QueueBudget::Order> QueueBudget::orders() {
  std::vector<std::pair<const Connection*, Entry*>> worst;
  worst.reserve(entries_.size());
  for (auto& [c, e] : entries_) worst.emplace_back(c, &e);
  std::sort(worst.begin(), worst.end(),
            [](const auto& a, const auto& b) { return a.second->held > b.second->held; });
  std::vector<Order> out;
  size_t total = total_;
  for (auto& [c, e] : worst) {
    if (total <= limit_) break;
    if (e->supersedable == 0) continue;
    if (auto q = e->queue.lock()) out.push_back({std::move(q), false});
    // Example: limit 100, total 130, and the largest queue holds 50, 40 of them supersedable: the
    // total drops to 90 and no queue is closed.
    total -= e->supersedable;
    e->held -= e->supersedable;
    e->supersedable = 0;
  }
  for (auto& [c, e] : worst) {
    if (total <= limit_) break;
    if (e->held == 0) continue;
    if (auto q = e->queue.lock()) out.push_back({std::move(q), true});
    total -= e->held;
    e->held = 0;
  }
  total_ = total;
  return out;
}

}  // namespace murvex::signal
