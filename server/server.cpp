/*
 * Builds the state that every connection shares and runs the listening side. It binds the
 * acceptor, accepts sockets one after another, and hands each to the next context in turn. It also
 * re-arms two timers for periodic log lines. The acceptor and all three timers belong to the first
 * context, so their handlers run in turn there. stop dispatches their closing to that context,
 * then closes every connection through the hub.
 */
#include "server/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "server/connection.hpp"
#include "server/shared.hpp"

namespace murvex::signal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

Shared::Shared(std::vector<net::io_context*> c, Options o, std::shared_ptr<spdlog::logger> l)
    : contexts(std::move(c)),
      options(std::move(o)),
      log(l),
      limiter(options.max_connections_per_ip),
      handshakes(options.max_handshakes_per_ip, options.max_handshakes),
      placement(contexts.size()),
      budget(options.max_total_queue_bytes),
      buffers(std::make_shared<BufferPool>()),
      hub(l, options) {
  // Holds one stats object per context, indexed like `contexts`; report_next pairs each one with
  // placement.load at the same index.
  for (size_t i = 0; i < contexts.size(); ++i) stats.push_back(std::make_unique<ContextStats>());
}

// `contexts` must not be empty, since the acceptor and the timers are bound to the first one.
Server::Server(std::span<net::io_context* const> contexts, Options options,
               std::shared_ptr<spdlog::logger> log)
    : shared_(
          std::make_unique<Shared>(std::vector<net::io_context*>(contexts.begin(), contexts.end()),
                                   std::move(options), std::move(log))),
      acceptor_(*shared_->contexts.front()),
      retry_(*shared_->contexts.front()),
      report_(*shared_->contexts.front()),
      summary_(*shared_->contexts.front()) {}

Server::~Server() = default;

size_t Server::connections() const { return shared_->hub.size(); }

tcp::endpoint Server::listen() {
  const Options& o = shared_->options;
  error_code ec;
  // A literal address is used as it is. Otherwise the host name is resolved and its first result
  // is taken, and resolve throws when the lookup fails.
  net::ip::address address = net::ip::make_address(o.host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(address, o.port);
  } else {
    tcp::resolver resolver(*shared_->contexts.front());
    endpoint = *resolver.resolve(o.host, std::to_string(o.port)).begin();
  }
  acceptor_.open(endpoint.protocol());
  // This lets a restarted server bind a port that still has connections in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  // When the options named port 0, this reports the port that the system chose.
  return acceptor_.local_endpoint();
}

void Server::start() {
  accept_next();
  summarize_next();
  // The suppressed-line summary always runs; the relay figures run only when a period is set.
  if (shared_->options.stats_seconds > 0) report_next();
}

void Server::report_next() {
  report_.expires_after(std::chrono::seconds(shared_->options.stats_seconds));
  report_.async_wait([this](error_code ec) {
    // After stop cancels the timer, the error is operation_aborted and the chain of waits ends.
    if (ec) return;
    std::vector<unsigned> placed;
    {
      // The loads are copied under the lock, and the logging happens after it is released.
      std::lock_guard lock(shared_->placement.mu);
      placed = shared_->placement.load;
    }
    for (size_t i = 0; i < shared_->stats.size(); ++i)
      shared_->log->info("stats: thread {}: {}", i, shared_->stats[i]->take(placed[i]));
    const auto [spare, bytes] = shared_->buffers->spare();
    shared_->log->info("stats: {} spare read buffers, {:.1f} MB; {:.1f} MB held by queues", spare,
                       static_cast<double>(bytes) / 1e6,
                       static_cast<double>(shared_->budget.held()) / 1e6);
    report_next();
  });
}

// The lines that the throttles passed over, as counts once per period.
void Server::summarize_next() {
  summary_.expires_after(LogThrottle::kPeriod);
  summary_.async_wait([this](error_code ec) {
    if (ec) return;
    Shared& s = *shared_;
    const uint64_t opened = s.opened.take_suppressed(), closed = s.closed.take_suppressed(),
                   failed = s.failed_handshakes.take_suppressed(),
                   refused = s.refusals.take_suppressed(),
                   accepts = s.failed_accepts.take_suppressed();
    // The summary line is written only when a throttle actually held something back.
    if (opened + closed + failed + refused + accepts > 0)
      s.log->info(
          "in the last {} s, besides the lines above: {} connections opened, {} closed, {} "
          "handshakes failed, {} refused, {} accepts failed",
          std::chrono::seconds(LogThrottle::kPeriod).count(), opened, closed, failed, refused,
          accepts);
    summarize_next();
  });
}

void Server::accept_next() {
  // Contexts are taken in rotation: with three contexts, accepts go to 0, 1, 2, 0 and so on. The
  // accepted socket is opened on the chosen context.
  const size_t index = next_context_++ % shared_->contexts.size();
  net::io_context& home = *shared_->contexts[index];
  acceptor_.async_accept(home, [this, &home, index](error_code ec, tcp::socket socket) {
    // A closed acceptor ends the accept loop.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      error_code ep_ec;
      const tcp::endpoint remote = socket.remote_endpoint(ep_ec);
      if (!ep_ec) {  // else gone before we looked
        // Turns off Nagle's algorithm, so that small signaling messages go out at once instead of
        // waiting to be coalesced.
        socket.set_option(tcp::no_delay(true), ep_ec);
        auto c = std::make_shared<Connection>(std::move(socket), *shared_, remote, index);
        // start runs on the connection's own context, not the acceptor's.
        net::post(home, [c] { c->start(); });
      }
    } else {
      // Out of descriptors, most likely: the oldest socket still in its opening handshake makes
      // room, and the next try waits a little instead of spinning. Said once per period.
      if (shared_->failed_accepts.allow()) shared_->log->warn("accept failed: {}", ec.message());
      auto oldest = shared_->handshakes.oldest();
      if (oldest) oldest->drop_handshake();
      // A dropped handshake has freed a descriptor, so the retry comes after 1 ms; otherwise it
      // waits 100 ms.
      retry_.expires_after(oldest ? std::chrono::milliseconds(1) : std::chrono::milliseconds(100));
      retry_.async_wait([this](error_code wait_ec) {
        if (!wait_ec) accept_next();
      });
      return;
    }
    accept_next();
  });
}

void Server::stop() {
  net::dispatch(acceptor_.get_executor(), [this] {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    report_.cancel();
    summary_.cancel();
  });
  // This runs on the caller's thread and is not dispatched like the steps above.
  shared_->hub.close_all();
}

}  // namespace murvex::signal
