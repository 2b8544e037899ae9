#pragma once
// The listening socket and the WebSocket connections of murvex-signal.

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <span>
#include <vector>

#include "server/hub.hpp"
#include "server/options.hpp"

namespace murvex::signal {

// Each connection lives on one of `contexts`, each run by a single thread: a relayed frame
// crosses threads once, from its sender's context to its receiver's, and no context's threads
// compete for its queue.
class Server {
 public:
  Server(std::span<boost::asio::io_context* const> contexts, Options options,
         std::shared_ptr<spdlog::logger> log);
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
  void report_next();

  size_t next_context_ = 0;
  std::shared_ptr<Shared> shared_;
  Hub& hub_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer report_;
};

}  // namespace murvex::signal
