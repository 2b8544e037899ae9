/*
 * Keeps the sockets still in their opening handshake in one list by age and, per address, in lists
 * of iterators into it, so both bounds can evict the oldest. remove() keeps the two structures in
 * step, and each public call holds the gate's mutex.
 */
#include "server/handshake_gate.hpp"

#include <algorithm>

namespace murvex::signal {

std::vector<std::shared_ptr<Connection>> HandshakeGate::enter(const boost::asio::ip::address& a,
                                                              const Connection* c,
                                                              std::weak_ptr<Connection> w) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> displaced;
  const auto drop = [&](Order::iterator it) {
    // A socket already destroyed is taken out of the gate but not returned.
    if (auto d = it->weak.lock()) displaced.push_back(std::move(d));
    remove(it);
  };
  if (auto mine = by_address_.find(a); mine != by_address_.end())
    while (mine->second.size() >= per_address_) {
      // Removing an address's last socket erases its map entry, so `mine` must not be used after
      // it; this also ends the loop when the bound is zero.
      const bool last = mine->second.size() == 1;
      drop(mine->second.front());
      if (last) break;  // the address's entry is gone with it
    }
  while (!order_.empty() && order_.size() >= total_) drop(order_.begin());
  order_.push_back(Waiting{a, c, std::move(w)});
  by_address_[a].push_back(std::prev(order_.end()));
  return displaced;
}

void HandshakeGate::leave(const boost::asio::ip::address& a, const Connection* c) {
  std::lock_guard lock(mu_);
  auto mine = by_address_.find(a);
  if (mine == by_address_.end()) return;
  auto it = std::find_if(mine->second.begin(), mine->second.end(),
                         [c](Order::iterator w) { return w->connection == c; });
  if (it != mine->second.end()) remove(*it);
}

std::shared_ptr<Connection> HandshakeGate::oldest() {
  std::lock_guard lock(mu_);
  while (!order_.empty()) {
    // Entries whose socket is gone are discarded until a live one turns up.
    auto c = order_.front().weak.lock();
    remove(order_.begin());
    if (c) return c;
  }
  return nullptr;
}

void HandshakeGate::remove(Order::iterator it) {
  auto mine = by_address_.find(it->address);
  mine->second.remove(it);
  if (mine->second.empty()) by_address_.erase(mine);
  order_.erase(it);
}

}  // namespace murvex::signal
