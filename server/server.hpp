#pragma once
// What listens: the accepting socket of murvex-signal, the periodic lines, and the stop.

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <span>

#include "server/options.hpp"

namespace murvex::signal {

struct Shared;

// Each connection lives on one of `contexts`, each run by a single thread: a relayed frame
// crosses threads once, from its sender's context to its receiver's, and no context's threads
// compete for its queue. The server must be destroyed after its contexts have stopped and
// dropped what they held (io_context::shutdown), since the connections it still holds then go
// with it.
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
  size_t connections() const;

 private:
  void accept_next();
  void report_next();
  void summarize_next();

  size_t next_context_ = 0;
  std::unique_ptr<Shared> shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer report_;
  boost::asio::steady_timer summary_;
};

}  // namespace murvex::signal
