#pragma once
// The listening socket and the WebSocket connections of murvex-signal.

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "server/hub.hpp"
#include "server/options.hpp"

namespace murvex::signal {

class Server {
 public:
  Server(boost::asio::io_context& io, Options options, std::shared_ptr<spdlog::logger> log);
  ~Server();

  // Binds and listens; throws boost::system::system_error when it cannot. Answers the bound
  // address, whose port is the chosen one when the options named port 0.
  boost::asio::ip::tcp::endpoint listen();
  void start();
  // Stops accepting and closes every connection; answers at once.
  void stop();
  // Open WebSocket connections.
  size_t connections() const { return hub_.size(); }

  struct Shared;

 private:
  void accept_next();

  boost::asio::io_context& io_;
  std::shared_ptr<Shared> shared_;
  Hub& hub_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
};

}  // namespace murvex::signal
