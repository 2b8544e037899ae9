#pragma once
// Open connections per remote address.

#include <boost/asio/ip/address.hpp>
#include <map>
#include <mutex>

namespace murvex::signal {

class AddressLimiter {
 public:
  explicit AddressLimiter(unsigned limit) : limit_(limit) {}
  // Counts one more connection of `a`, unless it already has the limit.
  bool acquire(const boost::asio::ip::address& a);
  void release(const boost::asio::ip::address& a);

 private:
  const unsigned limit_;
  std::mutex mu_;
  std::map<boost::asio::ip::address, unsigned> counts_;
};

}  // namespace murvex::signal
