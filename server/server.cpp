#include "server/server.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "server/messages.hpp"

namespace murvex::signal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Open connections per remote address.
class AddressLimiter {
 public:
  explicit AddressLimiter(unsigned limit) : limit_(limit) {}
  bool acquire(const net::ip::address& a) {
    std::lock_guard lock(mu_);
    unsigned& n = counts_[a];
    if (n >= limit_) return false;
    ++n;
    return true;
  }
  void release(const net::ip::address& a) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(a);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  const unsigned limit_;
  std::mutex mu_;
  std::map<net::ip::address, unsigned> counts_;
};

struct Server::Shared {
  Shared(Options o, std::shared_ptr<spdlog::logger> l)
      : options(std::move(o)), log(l), hub(l), limiter(options.max_connections_per_ip) {}
  const Options options;
  std::shared_ptr<spdlog::logger> log;
  Hub hub;
  AddressLimiter limiter;
  std::atomic<uint64_t> next_number{1};
};

namespace {

class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared, tcp::endpoint remote)
      : ws_(std::move(socket)),
        shared_(std::move(shared)),
        remote_(remote),
        number_(shared_->next_number++) {}

  ~Connection() override { shared_->limiter.release(remote_.address()); }

  void start() {
    const Options& o = shared_->options;
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket time-outs take over
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = std::chrono::seconds(o.idle_timeout_seconds);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::server, "murvex-signal");
    }));
    ws_.read_message_max(o.max_message_bytes);
    // One frame per message: fragmenting a 700 KB frame into write-buffer-sized pieces costs
    // a system call each.
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(beast::bind_front_handler(&Connection::on_accept, shared_from_this()));
  }

  void send(std::string text, bool droppable) override {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), text = std::move(text), droppable]() mutable {
                self->enqueue(std::move(text), droppable);
              });
  }

  void close(CloseReason why) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), why] {
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      websocket::close_reason reason =
          why == CloseReason::taken_over
              ? websocket::close_reason(websocket::close_code::policy_error,
                                        "Peer id registered by another connection")
              : websocket::close_reason(websocket::close_code::going_away);
      self->ws_.async_close(reason, [self](error_code) {});
    });
  }

  uint64_t number() const override { return number_; }

 private:
  struct Outgoing {
    std::string text;
    bool droppable;
  };

  static constexpr size_t kKeptReadBuffer = 4 << 20;

  spdlog::logger& log() { return *shared_->log; }

  void on_accept(error_code ec) {
    if (ec) {
      log().info("connection {} from {}: handshake failed: {}", number_, endpoint_text(),
                 ec.message());
      return;
    }
    open_ = true;
    log().info("connection {} opened from {}", number_, endpoint_text());
    shared_->hub.attach(shared_from_this());
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Connection::on_read, shared_from_this()));
  }

  void on_read(error_code ec, size_t) {
    if (ec) {
      finish(ec);
      return;
    }
    if (!closing_) {
      if (ws_.got_text()) {
        const auto data = buffer_.cdata();
        shared_->hub.handle(*this,
                            std::string_view(static_cast<const char*>(data.data()), data.size()));
      } else {
        enqueue(messages::error("Binary messages are not accepted"), false);
      }
    }
    buffer_.consume(buffer_.size());
    // One very large message should not pin its buffer for the connection's life; frames of
    // ordinary size keep theirs for the next one.
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    read_next();
  }

  void enqueue(std::string text, bool droppable) {
    if (!open_ || finished_) return;
    queued_bytes_ += text.size();
    queue_.push_back({std::move(text), droppable});
    const size_t bound = shared_->options.max_queue_bytes;
    // The front message may be on the wire; everything behind it can go.
    for (size_t i = writing_ ? 1 : 0; queued_bytes_ > bound && i < queue_.size();) {
      if (!queue_[i].droppable) {
        ++i;
        continue;
      }
      queued_bytes_ -= queue_[i].text.size();
      dropped_bytes_ += queue_[i].text.size();
      ++dropped_;
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (dropped_ != dropped_logged_) log_drops(false);
    if (queued_bytes_ > bound + (writing_ ? queue_.front().text.size() : 0)) {
      // Only signaling messages are left and the socket still does not take them.
      log().warn("connection {}: {} bytes of signaling queued, the peer is not reading; closing",
                 number_, queued_bytes_);
      beast::get_lowest_layer(ws_).close();
      return;
    }
    write_next();
  }

  void log_drops(bool final) {
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - last_drop_log_ < std::chrono::seconds(5)) return;
    last_drop_log_ = now;
    log().warn("connection {}: dropped {} relayed messages ({} bytes) for a slow receiver{}",
               number_, dropped_, dropped_bytes_, final ? " in all" : " so far");
    dropped_logged_ = dropped_;
  }

  void write_next() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front().text),
                    beast::bind_front_handler(&Connection::on_write, shared_from_this()));
  }

  void on_write(error_code ec, size_t) {
    writing_ = false;
    queued_bytes_ -= queue_.front().text.size();
    queue_.pop_front();
    if (ec || finished_) {
      // The read that is always pending fails as well and ends the connection.
      beast::get_lowest_layer(ws_).close();
      return;
    }
    write_next();
  }

  void finish(error_code ec) {
    if (finished_) return;
    finished_ = true;
    shared_->hub.detach(*this);
    // A write on the wire still reads the front message.
    const size_t kept = writing_ && !queue_.empty() ? 1 : 0;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
    queued_bytes_ = kept ? queue_.front().text.size() : 0;
    if (dropped_ != dropped_logged_) log_drops(true);
    const bool normal = ec == websocket::error::closed || ec == net::error::eof;
    log().info("connection {} closed{}{}", number_, normal ? "" : ": ", normal ? "" : ec.message());
  }

  std::string endpoint_text() const {
    return remote_.address().to_string() + ":" + std::to_string(remote_.port());
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server::Shared> shared_;
  const tcp::endpoint remote_;
  const uint64_t number_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool finished_ = false;
  uint64_t dropped_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
};

}  // namespace

Server::Server(std::span<net::io_context* const> contexts, Options options,
               std::shared_ptr<spdlog::logger> log)
    : contexts_(contexts.begin(), contexts.end()),
      shared_(std::make_shared<Shared>(std::move(options), std::move(log))),
      hub_(shared_->hub),
      acceptor_(*contexts_.front()),
      retry_(*contexts_.front()) {}

Server::~Server() = default;

tcp::endpoint Server::listen() {
  const Options& o = shared_->options;
  error_code ec;
  net::ip::address address = net::ip::make_address(o.host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(address, o.port);
  } else {
    tcp::resolver resolver(*contexts_.front());
    endpoint = *resolver.resolve(o.host, std::to_string(o.port)).begin();
  }
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  return acceptor_.local_endpoint();
}

void Server::start() { accept_next(); }

void Server::accept_next() {
  net::io_context& home = *contexts_[next_context_++ % contexts_.size()];
  acceptor_.async_accept(home, [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      error_code ep_ec;
      const tcp::endpoint remote = socket.remote_endpoint(ep_ec);
      if (ep_ec) {
        // Gone before we looked.
      } else if (!shared_->limiter.acquire(remote.address())) {
        shared_->log->warn("refused a connection from {}: {} open from that address",
                           remote.address().to_string(), shared_->options.max_connections_per_ip);
      } else {
        socket.set_option(tcp::no_delay(true), ep_ec);
        std::make_shared<Connection>(std::move(socket), shared_, remote)->start();
      }
    } else {
      // Out of descriptors, most likely: wait a little instead of spinning.
      shared_->log->warn("accept failed: {}", ec.message());
      retry_.expires_after(std::chrono::milliseconds(100));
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
  });
  hub_.close_all();
}

}  // namespace murvex::signal
