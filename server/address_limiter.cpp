/*
 * Counts connections per remote address under one mutex; each successful acquire is matched by one
 * release, which erases the address once its count reaches zero.
 */
#include "server/address_limiter.hpp"

namespace murvex::signal {

bool AddressLimiter::acquire(const boost::asio::ip::address& a) {
  std::lock_guard lock(mu_);
  unsigned& n = counts_[a];
  if (n >= limit_) return false;
  ++n;
  return true;
}

void AddressLimiter::release(const boost::asio::ip::address& a) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(a);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

}  // namespace murvex::signal
