#pragma once
// Sockets still in their opening handshake. They are counted apart from open connections so
// that sockets which never finish one cannot lock an address out, nor hold every descriptor:
// past the bound of an address, its oldest is dropped for the newest, and past the bound of all
// of them, the oldest of any address.

#include <boost/asio/ip/address.hpp>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace murvex::signal {

class Connection;

class HandshakeGate {
 public:
  HandshakeGate(unsigned per_address, unsigned total) : per_address_(per_address), total_(total) {}
  // Answers the sockets displaced, for the caller to drop.
  std::vector<std::shared_ptr<Connection>> enter(const boost::asio::ip::address& a,
                                                 const Connection* c, std::weak_ptr<Connection> w);
  void leave(const boost::asio::ip::address& a, const Connection* c);
  // Takes the oldest socket out, for the caller to drop; null when there is none.
  std::shared_ptr<Connection> oldest();

 private:
  struct Waiting {
    boost::asio::ip::address address;
    const Connection* connection;
    std::weak_ptr<Connection> weak;
  };
  using Order = std::list<Waiting>;  // oldest first
  void remove(Order::iterator it);

  const unsigned per_address_;
  const unsigned total_;
  std::mutex mu_;
  Order order_;
  std::map<boost::asio::ip::address, std::list<Order::iterator>> by_address_;  // oldest first
};

}  // namespace murvex::signal
