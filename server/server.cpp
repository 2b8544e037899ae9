#include "server/server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "server/handshake.hpp"
#include "server/messages.hpp"
#include "server/wire_stream.hpp"

namespace murvex::signal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(5);
constexpr auto kProbeTime = std::chrono::seconds(2);
constexpr unsigned kMaxRequestHeaderBytes = 8192;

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

class Connection;

// Sockets still in their opening handshake, per address. They are counted apart from open
// connections so that sockets which never finish one cannot lock an address out: past the
// bound, the oldest of that address is dropped for the newest.
class HandshakeGate {
 public:
  explicit HandshakeGate(unsigned limit) : limit_(limit) {}
  // Answers the socket displaced, if any, for the caller to drop.
  std::shared_ptr<Connection> enter(const net::ip::address& a, const Connection* c,
                                    std::weak_ptr<Connection> w) {
    std::lock_guard lock(mu_);
    auto& waiting = waiting_[a];
    std::shared_ptr<Connection> displaced;
    while (waiting.size() >= limit_ && !displaced) {
      displaced = waiting.front().second.lock();
      waiting.pop_front();
    }
    waiting.emplace_back(c, std::move(w));
    return displaced;
  }
  void leave(const net::ip::address& a, const Connection* c) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(a);
    if (it == waiting_.end()) return;
    std::erase_if(it->second, [c](const auto& entry) { return entry.first == c; });
    if (it->second.empty()) waiting_.erase(it);
  }

 private:
  const unsigned limit_;
  std::mutex mu_;
  std::map<net::ip::address, std::deque<std::pair<const Connection*, std::weak_ptr<Connection>>>>
      waiting_;
};

// At most one log line per period for events that a client can cause at will.
class LogThrottle {
 public:
  // Whether to log now; `suppressed` is how many were passed over since the last line.
  bool allow(uint64_t& suppressed) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(5)) {
      ++suppressed_;
      return false;
    }
    logged_ = true;
    last_ = now;
    suppressed = std::exchange(suppressed_, 0);
    return true;
  }

 private:
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t suppressed_ = 0;
};

// Relay figures of one context, written by its thread only and read by the reporter.
struct ContextStats {
  static constexpr size_t kBuckets = 101;  // 0.5 ms each, the last one for 50 ms and more
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> peak_queue{0};
  std::array<std::atomic<uint64_t>, kBuckets> latency{};

  void relayed(std::chrono::steady_clock::duration receive_to_sent) {
    const int64_t half_ms =
        std::chrono::duration_cast<std::chrono::microseconds>(receive_to_sent).count() / 500;
    latency[std::min<size_t>(kBuckets - 1, static_cast<size_t>(std::max<int64_t>(0, half_ms)))]
        .fetch_add(1, std::memory_order_relaxed);
  }
  void queued(uint64_t bytes) {
    if (bytes > peak_queue.load(std::memory_order_relaxed))
      peak_queue.store(bytes, std::memory_order_relaxed);
  }
  // One line's worth, and a fresh start; `placed` is the sockets the context carries for
  // sessions.
  std::string take(unsigned placed) {
    std::array<uint64_t, kBuckets> counts;
    uint64_t total = 0;
    for (size_t i = 0; i < kBuckets; ++i) total += counts[i] = latency[i].exchange(0);
    const auto quantile = [&](double q) {
      uint64_t seen = 0;
      for (size_t i = 0; i < kBuckets; ++i)
        if ((seen += counts[i]) > q * static_cast<double>(total)) return (i + 1) * 0.5;
      return 0.0;
    };
    return fmt::format(
        "{} relayed, {} dropped, receive to sent p50 {:.1f} p99 {:.1f} ms, peak "
        "queue {:.1f} MB, read {:.1f} MB, {} sockets placed",
        total, dropped.exchange(0), quantile(0.5), quantile(0.99),
        static_cast<double>(peak_queue.exchange(0)) / 1e6,
        static_cast<double>(read_bytes.exchange(0)) / 1e6, placed);
  }
};

// Read buffers above this size are freed after their message rather than kept for the next.
constexpr size_t kKeptReadBuffer = 4 << 20;

// Read buffers of all connections. A connection reads into one buffer; when a relayed message
// still reads it, the connection takes another from here, and the message's last write gives it
// back. A stream of frames needs few spares, since each comes back a write later; spares past
// one per open connection or kSpareBytes are freed, so that a burst of frames queued for slow
// receivers is not kept after it.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr size_t kSpareBytes = 64 << 20;

  std::shared_ptr<beast::flat_buffer> take() {
    std::unique_ptr<beast::flat_buffer> b;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= b->capacity();
      }
    }
    if (!b) b = std::make_unique<beast::flat_buffer>();
    return {b.release(), [pool = shared_from_this()](beast::flat_buffer* p) { pool->give(p); }};
  }
  void opened() {
    std::lock_guard lock(mu_);
    ++connections_;
  }
  void closed() {
    std::lock_guard lock(mu_);
    --connections_;
    if (spare_.size() > connections_) {
      spare_bytes_ -= spare_.back()->capacity();
      spare_.pop_back();
    }
  }
  // Spare buffers and their bytes.
  std::pair<size_t, size_t> spare() {
    std::lock_guard lock(mu_);
    return {spare_.size(), spare_bytes_};
  }

 private:
  void give(beast::flat_buffer* p) {
    std::unique_ptr<beast::flat_buffer> b(p);
    b->consume(b->size());
    if (b->capacity() > kKeptReadBuffer) return;
    std::lock_guard lock(mu_);
    if (spare_.size() >= connections_ || spare_bytes_ + b->capacity() > kSpareBytes) return;
    spare_bytes_ += b->capacity();
    spare_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<beast::flat_buffer>> spare_;
  size_t spare_bytes_ = 0;
  size_t connections_ = 0;
};

// Sockets of sessions per context. A session's two sockets go to one context, so that its
// relays never cross threads, and sessions spread over the contexts by count: a host's frames
// cost its context the reading and checking, the viewer's the writing.
struct Placement {
  explicit Placement(size_t contexts) : load(contexts, 0) {}
  // The context with the fewest, preferring those named (where sockets already are).
  size_t least_loaded(std::initializer_list<size_t> preferred) const {
    size_t best = *preferred.begin();
    for (size_t i : preferred)
      if (load[i] < load[best]) best = i;
    for (size_t i = 0; i < load.size(); ++i)
      if (load[i] < load[best]) best = i;
    return best;
  }
  std::mutex mu;
  std::vector<unsigned> load;
};

}  // namespace

struct Server::Shared {
  Shared(std::vector<net::io_context*> c, Options o, std::shared_ptr<spdlog::logger> l)
      : contexts(std::move(c)),
        options(std::move(o)),
        log(l),
        hub(l, options),
        limiter(options.max_connections_per_ip),
        handshakes(options.max_handshakes_per_ip),
        placement(contexts.size()),
        buffers(std::make_shared<BufferPool>()) {
    for (size_t i = 0; i < contexts.size(); ++i) stats.push_back(std::make_unique<ContextStats>());
  }
  const std::vector<net::io_context*> contexts;
  const Options options;
  std::shared_ptr<spdlog::logger> log;
  Hub hub;
  AddressLimiter limiter;
  HandshakeGate handshakes;
  Placement placement;
  std::shared_ptr<BufferPool> buffers;
  LogThrottle refusals;
  std::atomic<uint64_t> next_number{1};
  std::vector<std::unique_ptr<ContextStats>> stats;  // one per context
};

namespace {

class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::Shared> shared, tcp::endpoint remote,
             size_t context)
      : ws_(std::move(socket)),
        stats_(shared->stats[context].get()),
        at_(context),
        shared_(std::move(shared)),
        remote_(remote),
        address_(remote.address().to_string()),
        number_(shared_->next_number++),
        probe_timer_(ws_.get_executor()),
        idle_timer_(ws_.get_executor()) {
    shared_->buffers->opened();
  }

  ~Connection() override {
    message_.reset();
    shared_->buffers->closed();
    if (in_gate_) shared_->handshakes.leave(remote_.address(), this);
    if (counted_) shared_->limiter.release(remote_.address());
  }

  // The opening handshake is read here rather than by the WebSocket layer, so that the server
  // can refuse it with a status of its own before the socket counts as a connection.
  void start() {
    in_gate_ = true;
    if (auto displaced = shared_->handshakes.enter(remote_.address(), this, weak_from_this()))
      displaced->drop_handshake();
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTime);
    request_.emplace();
    request_->header_limit(kMaxRequestHeaderBytes);
    request_->body_limit(0);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, *request_,
                     beast::bind_front_handler(&Connection::on_request, shared_from_this()));
  }

  void drop_handshake() {
    deliver([self = this] {
      if (!self->open_) beast::get_lowest_layer(self->ws_).close();
    });
  }

  void send(std::string text) override {
    deliver([self = this, text = std::move(text)]() mutable {
      self->enqueue(Outgoing{std::move(text), {}, {}, {}, false});
    });
  }

  void relay(Relayed m) override {
    deliver([self = this, m = std::move(m)]() mutable {
      self->enqueue(Outgoing{std::move(m.head), std::move(m.owner), m.payload, messages::kRelayTail,
                             true, m.received});
    });
  }

  void close(CloseReason why) override {
    deliver([self = this, why] {
      if (!self->open_ || self->closing_ || self->finished_) return;
      self->closing_ = true;
      self->arm_idle(kHandshakeTime);  // for the peer's close frame
      websocket::close_reason reason =
          why == CloseReason::taken_over
              ? websocket::close_reason(websocket::close_code::policy_error,
                                        "Peer id registered by another connection")
              : websocket::close_reason(websocket::close_code::going_away);
      self->ws_.async_close(reason, [keep = self->shared_from_this()](error_code) {});
    });
  }

  uint64_t number() const override { return number_; }
  const std::string& address() const override { return address_; }

  void probe(std::function<void(bool)> done) override {
    deliver([self = this, done = std::move(done)]() mutable {
      if (!self->open_ || self->closing_ || self->finished_) {
        done(false);
        return;
      }
      self->probes_.push_back(std::move(done));
      if (self->probes_.size() > 1) return;  // one ping answers them all
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping(
            {}, [self = self->shared_from_this()](error_code) { self->pinging_ = false; });
      }
      self->probe_timer_.expires_after(kProbeTime);
      self->probe_timer_.async_wait([self = self->shared_from_this()](error_code ec) {
        if (!ec) self->deliver([s = self.get()] { s->answer_probes(false); });
      });
    });
  }

  void resume() override {
    deliver([self = this] {
      if (!self->finished_ && !self->reading_) self->read_next();
    });
  }

  void joined(Link& other) override {
    auto& peer = static_cast<Connection&>(other);
    Placement& p = shared_->placement;
    std::lock_guard lock(p.mu);
    int home = peer.wanted_ >= 0 ? peer.wanted_.load() : wanted_.load();
    if (home < 0) home = static_cast<int>(p.least_loaded({peer.at_.load(), at_.load()}));
    for (Connection* c : {this, &peer}) {
      if (c->sessions_++ > 0) continue;  // stays with its first session
      c->wanted_ = home;
      ++p.load[static_cast<size_t>(home)];
    }
  }

  void left() override {
    Placement& p = shared_->placement;
    std::lock_guard lock(p.mu);
    if (sessions_ == 0 || --sessions_ > 0) return;
    --p.load[static_cast<size_t>(wanted_.load())];
    wanted_ = -1;  // stays where it is
  }

 private:
  // A message written as three pieces; signaling messages have only the first.
  struct Outgoing {
    std::string head;
    std::shared_ptr<const void> owner;
    std::string_view payload;
    std::string_view tail;
    bool droppable;
    std::chrono::steady_clock::time_point received{};
    size_t size() const { return head.size() + payload.size() + tail.size(); }
  };

  // Age at which a relayed message waiting behind a newer one is dropped.
  static constexpr auto kStale = std::chrono::milliseconds(500);

  spdlog::logger& log() { return *shared_->log; }

  // Runs `f` on the connection's thread, after everything delivered before it. The thread is
  // the socket's, which changes when the socket moves; what was delivered follows it in order.
  // What waits here holds no reference to the connection, only the drain that will run it does:
  // a reference held from inside the connection's own inbox outlived a drain that a stopping
  // context discarded, and kept the connection and everything it reaches forever.
  void deliver(std::function<void()> f) {
    size_t at;
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::move(f));
      if (draining_) return;
      draining_ = true;
      at = at_;
    }
    net::post(*shared_->contexts[at], [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      std::unique_lock lock(inbox_mu_);
      if (inbox_.empty()) {
        draining_ = false;
        return;
      }
      // Checked before each call, since one may move the socket.
      net::io_context& home = *shared_->contexts[at_];
      if (!home.get_executor().running_in_this_thread()) {
        lock.unlock();
        net::post(home, [self = shared_from_this()] { self->drain(); });
        return;
      }
      auto f = std::move(inbox_.front());
      inbox_.pop_front();
      lock.unlock();
      f();
    }
  }

  // Moves the socket to the context its sessions were placed on. Only between messages and with
  // nothing under way on the socket, so that nothing completes on the old context.
  void settle() {
    const int wanted = wanted_.load();
    if (wanted < 0 || static_cast<size_t>(wanted) == at_ || reading_ || writing_ || pinging_ ||
        closing_ || !probes_.empty() || !open_ || finished_ || !ws_.next_layer().idle())
      return;
    error_code ec;
    ws_.next_layer().adopt(*shared_->contexts[static_cast<size_t>(wanted)], ec);
    if (ec) {
      log().warn("connection {}: cannot move to thread {}: {}", number_, wanted, ec.message());
      return;  // the next read fails and ends the connection
    }
    {
      std::lock_guard lock(inbox_mu_);
      at_ = static_cast<size_t>(wanted);
    }
    stats_ = shared_->stats[at_].get();
  }

  // A socket silent for half the idle time is pinged, and closed when the other half passes
  // without a byte either; one that is closing gets the time of a closing handshake. The timer
  // stays on the first context; its handler only delivers.
  void arm_idle(std::chrono::steady_clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->deliver([s = self.get()] { s->on_idle(); });
    });
  }

  void on_idle() {
    if (finished_) return;
    auto& stream = ws_.next_layer();
    if (closing_) {
      log().info("connection {}: no closing handshake in time", number_);
      beast::get_lowest_layer(ws_).close();
      return;
    }
    if (stream.reads() != reads_seen_) {
      reads_seen_ = stream.reads();
      idle_pinged_ = false;
    } else if (!idle_pinged_) {
      idle_pinged_ = true;
      if (!pinging_) {
        pinging_ = true;
        ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
      }
    } else {
      log().info("connection {}: silent for {} s; closing", number_,
                 shared_->options.idle_timeout_seconds);
      beast::get_lowest_layer(ws_).close();
      return;
    }
    arm_idle(idle_half());
  }

  std::chrono::milliseconds idle_half() const {
    return std::chrono::milliseconds(500 * shared_->options.idle_timeout_seconds);
  }

  void on_request(error_code ec, size_t) {
    shared_->handshakes.leave(remote_.address(), this);
    in_gate_ = false;
    if (ec) {
      log().info("connection {} from {}: handshake failed: {}", number_, endpoint_text(),
                 ec.message());
      return;
    }
    const auto& req = request_->get();
    const auto origin_field = req.find(http::field::origin);
    const std::optional<std::string_view> origin =
        origin_field == req.end() ? std::nullopt
                                  : std::optional<std::string_view>(origin_field->value());
    if (!websocket::is_upgrade(req)) {
      refuse(http::status::bad_request, "A WebSocket upgrade is required");
    } else if (!valid_websocket_key(req[http::field::sec_websocket_key])) {
      refuse(http::status::bad_request, "Invalid Sec-WebSocket-Key");
    } else if (!origin_allowed(shared_->options.allowed_origins, origin)) {
      refuse(http::status::forbidden, "Origin not allowed");
    } else if (!shared_->limiter.acquire(remote_.address())) {
      refuse(http::status::service_unavailable, "Too many connections from this address");
    } else {
      counted_ = true;
      upgrade();
    }
  }

  void refuse(http::status status, std::string_view why) {
    uint64_t suppressed = 0;
    if (shared_->refusals.allow(suppressed))
      log().warn("connection {} from {}: refused: {}{}", number_, endpoint_text(), why,
                 suppressed ? " (and " + std::to_string(suppressed) + " refusals before)" : "");
    auto res =
        std::make_shared<http::response<http::string_body>>(status, request_->get().version());
    res->set(http::field::server, "murvex-signal");
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = std::string(why) + "\n";
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(ws_), *res,
                      [self = shared_from_this(), res](error_code, size_t) {
                        auto& stream = beast::get_lowest_layer(self->ws_);
                        error_code e;
                        stream.socket().shutdown(tcp::socket::shutdown_send, e);
                        stream.close();
                      });
  }

  void upgrade() {
    const Options& o = shared_->options;
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket time-outs take over
    // The WebSocket layer times the opening handshake only: its timer stays on the context it
    // was made on, and the socket may move.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTime;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "murvex-signal"); }));
    ws_.read_message_max(o.max_message_bytes);
    // Messages are framed and written by the stream beneath; the WebSocket layer writes only
    // its control frames.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        answer_probes(true);
      } else if (kind == websocket::frame_type::close && !valid_close_code(ws_.reason().code)) {
        // An undefined code fails the connection instead of being echoed.
        log().info("connection {}: close frame with invalid code {}", number_,
                   static_cast<unsigned>(ws_.reason().code));
        auto& socket = beast::get_lowest_layer(ws_).socket();
        error_code e;
        socket.shutdown(tcp::socket::shutdown_both, e);
        socket.close(e);
      }
    });
    ws_.async_accept(request_->get(),
                     beast::bind_front_handler(&Connection::on_accept, shared_from_this()));
  }

  void on_accept(error_code ec) {
    request_.reset();
    if (ec) {
      log().info("connection {} from {}: handshake failed: {}", number_, endpoint_text(),
                 ec.message());
      return;
    }
    open_ = true;
    websocket::stream_base::timeout off{};
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    off.keep_alive_pings = false;
    ws_.set_option(off);
    arm_idle(idle_half());
    log().info("connection {} opened from {}", number_, endpoint_text());
    shared_->hub.attach(shared_from_this());
    read_next();
  }

  void read_next() {
    settle();
    reading_ = true;
    ws_.async_read(*message_, beast::bind_front_handler(&Connection::on_read, shared_from_this()));
  }

  // After a message was handled: the buffer to read the next one into. One that a relayed
  // message still reads is left to it, and goes back to the pool after its last write.
  void next_buffer() {
    if (message_.use_count() != 1) {
      message_ = shared_->buffers->take();
      return;
    }
    std::atomic_thread_fence(std::memory_order_acquire);  // the last reader's release
    beast::flat_buffer& b = *message_;
    b.consume(b.size());
    // One very large message should not pin its buffer for the connection's life; frames of
    // ordinary size keep theirs for the next one.
    if (b.capacity() > kKeptReadBuffer) b.shrink_to_fit();
  }

  void on_read(error_code ec, size_t) {
    reading_ = false;
    if (ec) {
      finish(ec);
      return;
    }
    if (!probes_.empty()) answer_probes(true);
    bool more = true;
    if (!closing_ && !abandoned_) {
      stats_->read_bytes.fetch_add(message_->size(), std::memory_order_relaxed);
      if (ws_.got_text()) {
        const auto data = message_->cdata();
        more = shared_->hub.handle(
            *this, std::string_view(static_cast<const char*>(data.data()), data.size()), message_);
      } else {
        enqueue(Outgoing{messages::error("Binary messages are not accepted"), {}, {}, {}, false});
      }
    }
    next_buffer();
    if (more) read_next();
  }

  void answer_probes(bool alive) {
    if (probes_.empty()) return;
    probe_timer_.cancel();
    auto waiting = std::move(probes_);
    probes_.clear();
    for (auto& done : waiting) done(alive);
  }

  void enqueue(Outgoing m) {
    if (!open_ || finished_ || closing_ || abandoned_) return;
    queued_bytes_ += m.size();
    queue_.push_back(std::move(m));
    const size_t bound = shared_->options.max_queue_bytes;
    // The front message may be on the wire; everything behind it can go. Relayed messages that
    // have gone stale behind a newer one go at any time, so that a viewer that cannot keep up
    // sees fewer frames rather than older ones; the others only while over the bound.
    const size_t first = writing_ ? 1 : 0;
    if (queue_.back().droppable) {
      const auto stale_before = queue_.back().received - kStale;
      for (size_t i = first; i + 1 < queue_.size();) {
        if (!queue_[i].droppable) {
          ++i;
        } else if (queue_[i].received < stale_before) {
          drop(i);
        } else {
          break;  // the ones behind it are newer
        }
      }
    }
    for (size_t i = first; queued_bytes_ > bound && i < queue_.size();) {
      if (queue_[i].droppable)
        drop(i);
      else
        ++i;
    }
    if (dropped_ != dropped_logged_) log_drops(false);
    stats_->queued(queued_bytes_);
    if (queued_bytes_ > bound + (writing_ ? queue_.front().size() : 0)) {
      abandon();
      return;
    }
    write_next();
  }

  void drop(size_t i) {
    queued_bytes_ -= queue_[i].size();
    dropped_bytes_ += queue_[i].size();
    ++dropped_;
    stats_->dropped.fetch_add(1, std::memory_order_relaxed);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Only signaling messages are left and the socket still does not take them: nothing more is
  // queued, and the socket closes.
  void abandon() {
    abandoned_ = true;
    log().warn("connection {}: {} bytes of signaling queued, the peer is not reading; closing",
               number_, queued_bytes_);
    drop_queue();
    beast::get_lowest_layer(ws_).close();
  }

  // Everything queued but a message on the wire, which the write still reads.
  void drop_queue() {
    const size_t kept = writing_ && !queue_.empty() ? 1 : 0;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
    queued_bytes_ = kept ? queue_.front().size() : 0;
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
    // Nothing goes after a close frame, ours or the peer's.
    if (closing_ || !ws_.is_open()) {
      drop_queue();
      return;
    }
    writing_ = true;
    const Outgoing& m = queue_.front();
    ws_.next_layer().async_write_message(
        {m.head, m.payload, m.tail},
        beast::bind_front_handler(&Connection::on_write, shared_from_this()));
  }

  void on_write(error_code ec, size_t) {
    writing_ = false;
    if (!ec && queue_.front().droppable)
      stats_->relayed(std::chrono::steady_clock::now() - queue_.front().received);
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (ec || finished_ || abandoned_) {
      // The read that is always pending fails as well and ends the connection.
      beast::get_lowest_layer(ws_).close();
      return;
    }
    write_next();
  }

  void finish(error_code ec) {
    if (finished_) return;
    finished_ = true;
    idle_timer_.cancel();
    shared_->hub.detach(*this);
    answer_probes(false);
    drop_queue();
    if (dropped_ != dropped_logged_) log_drops(true);
    const bool normal = ec == websocket::error::closed || ec == net::error::eof;
    log().info("connection {} closed{}{}", number_, normal ? "" : ": ", normal ? "" : ec.message());
  }

  std::string endpoint_text() const { return address_ + ":" + std::to_string(remote_.port()); }

  websocket::stream<WireStream> ws_;
  ContextStats* stats_;  // of the context the socket is on
  // The context the socket is on; changed by the connection's thread under `inbox_mu_`.
  std::atomic<size_t> at_;
  std::mutex inbox_mu_;
  std::deque<std::function<void()>> inbox_;
  bool draining_ = false;
  // Where the socket's sessions were placed (-1: none), and how many it has; under the
  // placement's lock.
  std::atomic<int> wanted_{-1};
  unsigned sessions_ = 0;
  std::shared_ptr<Server::Shared> shared_;
  const tcp::endpoint remote_;
  const std::string address_;
  const uint64_t number_;
  beast::flat_buffer buffer_;  // the opening handshake
  std::shared_ptr<beast::flat_buffer> message_ = shared_->buffers->take();
  std::optional<http::request_parser<http::empty_body>> request_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  bool in_gate_ = false;
  bool counted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  bool pinging_ = false;
  std::vector<std::function<void(bool)>> probes_;
  net::steady_timer probe_timer_;  // stays on the first context, as the next one
  net::steady_timer idle_timer_;
  uint64_t reads_seen_ = 0;
  bool idle_pinged_ = false;
  uint64_t dropped_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
};

}  // namespace

Server::Server(std::span<net::io_context* const> contexts, Options options,
               std::shared_ptr<spdlog::logger> log)
    : shared_(
          std::make_shared<Shared>(std::vector<net::io_context*>(contexts.begin(), contexts.end()),
                                   std::move(options), std::move(log))),
      hub_(shared_->hub),
      acceptor_(*shared_->contexts.front()),
      retry_(*shared_->contexts.front()),
      report_(*shared_->contexts.front()) {}

Server::~Server() = default;

tcp::endpoint Server::listen() {
  const Options& o = shared_->options;
  error_code ec;
  net::ip::address address = net::ip::make_address(o.host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(address, o.port);
  } else {
    tcp::resolver resolver(*shared_->contexts.front());
    endpoint = *resolver.resolve(o.host, std::to_string(o.port)).begin();
  }
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  return acceptor_.local_endpoint();
}

void Server::start() {
  accept_next();
  if (shared_->options.stats_seconds > 0) report_next();
}

void Server::report_next() {
  report_.expires_after(std::chrono::seconds(shared_->options.stats_seconds));
  report_.async_wait([this](error_code ec) {
    if (ec) return;
    std::vector<unsigned> placed;
    {
      std::lock_guard lock(shared_->placement.mu);
      placed = shared_->placement.load;
    }
    for (size_t i = 0; i < shared_->stats.size(); ++i)
      shared_->log->info("stats: thread {}: {}", i, shared_->stats[i]->take(placed[i]));
    const auto [spare, bytes] = shared_->buffers->spare();
    shared_->log->info("stats: {} spare read buffers, {:.1f} MB", spare,
                       static_cast<double>(bytes) / 1e6);
    report_next();
  });
}

void Server::accept_next() {
  const size_t index = next_context_++ % shared_->contexts.size();
  net::io_context& home = *shared_->contexts[index];
  acceptor_.async_accept(home, [this, &home, index](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      error_code ep_ec;
      const tcp::endpoint remote = socket.remote_endpoint(ep_ec);
      if (!ep_ec) {  // else gone before we looked
        socket.set_option(tcp::no_delay(true), ep_ec);
        auto c = std::make_shared<Connection>(std::move(socket), shared_, remote, index);
        net::post(home, [c] { c->start(); });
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
    report_.cancel();
  });
  hub_.close_all();
}

}  // namespace murvex::signal
