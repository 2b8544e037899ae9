#include "server/connection.hpp"

#include <spdlog/fmt/fmt.h>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>

#include "server/handshake.hpp"
#include "server/messages.hpp"
#include "server/shared.hpp"

namespace murvex::signal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(5);
// A closing handshake, once one side has sent its close frame, is a round trip: a peer that has
// not answered by then is not going to.
constexpr auto kCloseTime = std::chrono::seconds(2);
constexpr auto kProbeTime = std::chrono::seconds(2);
constexpr unsigned kMaxRequestHeaderBytes = 8192;
// Age at which a frame waiting behind a newer one of its session is dropped.
constexpr auto kStale = std::chrono::milliseconds(500);

// What a queued message keeps alive besides itself: the read buffer of a relayed one, which
// every relayed message's owner is.
size_t held_by(const std::shared_ptr<const void>& owner, size_t fallback) {
  return owner ? static_cast<const beast::flat_buffer*>(owner.get())->capacity() : fallback;
}

}  // namespace

Connection::Connection(tcp::socket socket, Shared& shared, tcp::endpoint remote, size_t context)
    : ws_(std::move(socket)),
      shared_(shared),
      stats_(shared.stats[context].get()),
      at_(context),
      remote_(remote),
      address_(remote.address().to_string()),
      number_(shared.next_number++),
      message_(shared.buffers->take()),
      probe_timer_(ws_.get_executor()),
      idle_timer_(ws_.get_executor()) {
  shared_.buffers->opened();
}

Connection::~Connection() {
  message_.reset();
  shared_.buffers->closed();
  shared_.budget.remove(this);
  if (in_gate_) shared_.handshakes.leave(remote_.address(), this);
  if (counted_) shared_.limiter.release(remote_.address());
}

bool Connection::enter(State next) {
  using S = State;
  const S now = state_;
  bool allowed = false;
  switch (next) {
    case S::handshaking:
      break;
    case S::open:
      allowed = now == S::handshaking || now == S::moving;
      break;
    case S::moving:
      allowed = now == S::open;
      break;
    case S::closing:
      allowed = now == S::open || now == S::moving;
      break;
    case S::abandoned:
      allowed = now == S::open || now == S::moving || now == S::closing;
      break;
    case S::finished:
      allowed = now != S::finished;
      break;
  }
  if (allowed) state_ = next;
  return allowed;
}

// Runs `f` on the connection's thread, after everything delivered before it. The thread is the
// socket's, which changes when the socket moves; what was delivered follows it in order. What
// waits here holds no reference to the connection, only the drain that will run it does: a
// reference held from inside the connection's own inbox outlived a drain that a stopping context
// discarded, and kept the connection and everything it reaches forever.
void Connection::deliver(std::function<void()> f) {
  size_t at;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(f));
    if (draining_) return;
    draining_ = true;
    at = at_;
  }
  net::post(*shared_.contexts[at], [self = shared_from_this()] { self->drain(); });
}

void Connection::drain() {
  for (;;) {
    std::unique_lock lock(inbox_mu_);
    if (inbox_.empty()) {
      draining_ = false;
      return;
    }
    // Checked before each call, since one may move the socket.
    net::io_context& home = *shared_.contexts[at_];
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

// Moves the socket to the context its sessions were placed on, when it is open and nothing is
// under way on it, so that nothing completes on the old context. From the moment the new context
// is published, another thread's delivery may run there: this thread touches nothing of the
// connection after it, and the new context takes over with moved(). Answers whether it moved.
bool Connection::settle() {
  const int wanted = wanted_.load();
  if (wanted < 0 || static_cast<size_t>(wanted) == at_ || state_ != State::open || reading_ ||
      writing_ || pinging_ || !probes_.empty() || !ws_.next_layer().idle())
    return false;
  error_code ec;
  ws_.next_layer().adopt(*shared_.contexts[static_cast<size_t>(wanted)], ec);
  if (ec) {
    shared_.log->warn("connection {}: cannot move to thread {}: {}", number_, wanted, ec.message());
    return false;  // the next read fails and ends the connection
  }
  enter(State::moving);
  std::function<void()> arrive = [self = this] { self->moved(); };
  std::lock_guard lock(inbox_mu_);
  at_ = static_cast<size_t>(wanted);
  inbox_.push_back(std::move(arrive));
  if (!draining_) {
    draining_ = true;
    net::post(*shared_.contexts[at_], [self = shared_from_this()] { self->drain(); });
  }
  return true;
}

// On the new context, after the move.
void Connection::moved() {
  stats_ = shared_.stats[at_].get();
  enter(State::open);  // unless it began closing meanwhile
  if (state_ != State::finished && !reading_) read_next();
}

// A socket silent for half the idle time is pinged, and closed once the whole time has passed
// without a byte; one that is closing gets the time of a closing handshake. The timer stays on
// the first context; its handler only delivers.
void Connection::arm_idle(std::chrono::steady_clock::duration after) {
  idle_timer_.expires_after(after);
  idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->deliver([s = self.get()] { s->on_idle(); });
  });
}

void Connection::on_idle() {
  if (state_ == State::finished || state_ == State::abandoned) return;
  if (state_ == State::closing) {
    shared_.log->info("connection {}: no closing handshake in time", number_);
    shut();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Bytes of a message still arriving: alive since the last tick at least.
  if (const uint64_t reads = ws_.next_layer().reads(); reads != reads_seen_) {
    reads_seen_ = reads;
    last_heard_ = std::max(last_heard_, last_tick_);
  }
  last_tick_ = now;
  const std::chrono::milliseconds limit =
      std::chrono::seconds(shared_.options.idle_timeout_seconds);
  const auto silent = now - last_heard_;
  if (silent >= limit) {
    shared_.log->info("connection {}: silent for {} s; closing", number_,
                      shared_.options.idle_timeout_seconds);
    shut();
    return;
  }
  if (silent < limit / 2) {
    arm_idle(limit / 2 - silent);
    return;
  }
  // Once per silence: anything heard after the ping starts a new one.
  if (pinged_at_ <= last_heard_ && !pinging_) {
    pinging_ = true;
    pinged_at_ = now;
    ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
  }
  arm_idle(limit - silent);
}

// The opening handshake is read here rather than by the WebSocket layer, so that the server can
// refuse it with a status of its own before the socket counts as a connection.
void Connection::start() {
  in_gate_ = true;
  for (auto& displaced : shared_.handshakes.enter(remote_.address(), this, weak_from_this()))
    displaced->drop_handshake();
  beast::get_lowest_layer(ws_).expires_after(kHandshakeTime);
  request_.emplace();
  request_->header_limit(kMaxRequestHeaderBytes);
  request_->body_limit(0);
  http::async_read(beast::get_lowest_layer(ws_), buffer_, *request_,
                   beast::bind_front_handler(&Connection::on_request, shared_from_this()));
}

void Connection::drop_handshake() {
  deliver([self = this] {
    if (self->state_ == State::handshaking) beast::get_lowest_layer(self->ws_).close();
  });
}

void Connection::on_request(error_code ec, size_t) {
  shared_.handshakes.leave(remote_.address(), this);
  in_gate_ = false;
  if (ec) {
    enter(State::finished);
    log_event("handshake failed", ec.message());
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
  } else if (!origin_allowed(shared_.options.allowed_origins, origin)) {
    refuse(http::status::forbidden, "Origin not allowed");
  } else if (!shared_.limiter.acquire(remote_.address())) {
    refuse(http::status::service_unavailable, "Too many connections from this address");
  } else {
    counted_ = true;
    upgrade();
  }
}

void Connection::refuse(http::status status, std::string_view why) {
  enter(State::finished);
  if (shared_.refusals.allow())
    shared_.log->warn("connection {} from {}: refused: {}", number_, endpoint_text(), why);
  else
    shared_.log->debug("connection {} from {}: refused: {}", number_, endpoint_text(), why);
  auto res = std::make_shared<http::response<http::string_body>>(status, request_->get().version());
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

void Connection::upgrade() {
  const Options& o = shared_.options;
  beast::get_lowest_layer(ws_).expires_never();  // the WebSocket time-outs take over
  // The WebSocket layer times the opening handshake only: its timer stays on the context it was
  // made on, and the socket may move.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeTime;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "murvex-signal"); }));
  ws_.read_message_max(o.max_message_bytes);
  // Messages are framed and written by the stream beneath; the WebSocket layer writes only its
  // control frames.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    last_heard_ = std::chrono::steady_clock::now();
    if (kind == websocket::frame_type::pong) {
      answer_probes(true);
    } else if (kind == websocket::frame_type::close) {
      if (!valid_close_code(ws_.reason().code)) {
        // An undefined code fails the connection instead of being echoed.
        shared_.log->info("connection {}: close frame with invalid code {}", number_,
                          static_cast<unsigned>(ws_.reason().code));
        shut();
      } else if (enter(State::closing)) {
        arm_idle(kCloseTime);  // for the echo to go out
      }
    }
  });
  ws_.async_accept(request_->get(),
                   beast::bind_front_handler(&Connection::on_accept, shared_from_this()));
}

void Connection::on_accept(error_code ec) {
  request_.reset();
  if (ec) {
    enter(State::finished);
    log_event("handshake failed", ec.message());
    return;
  }
  enter(State::open);
  websocket::stream_base::timeout off{};
  off.handshake_timeout = websocket::stream_base::none();
  off.idle_timeout = websocket::stream_base::none();
  off.keep_alive_pings = false;
  ws_.set_option(off);
  log_event("opened", {});
  // The read about to start is no sign of life; only one after it is.
  last_heard_ = last_tick_ = std::chrono::steady_clock::now();
  reads_seen_ = ws_.next_layer().reads() + 1;
  arm_idle(std::chrono::milliseconds(500 * shared_.options.idle_timeout_seconds));
  shared_.hub.attach(shared_from_this());
  read_next();
}

void Connection::read_next() {
  if (settle()) return;  // moved() reads on the new context
  reading_ = true;
  ws_.async_read(*message_, beast::bind_front_handler(&Connection::on_read, shared_from_this()));
}

// After a message was handled: the buffer to read the next one into. One that a relayed message
// still reads is left to it, and goes back to the pool after its last write.
void Connection::next_buffer() {
  if (message_.use_count() != 1) {
    message_ = shared_.buffers->take();
    return;
  }
  std::atomic_thread_fence(std::memory_order_acquire);  // the last reader's release
  beast::flat_buffer& b = *message_;
  b.consume(b.size());
  // One very large message should not pin its buffer for the connection's life; frames of
  // ordinary size keep theirs for the next one.
  if (b.capacity() > kKeptReadBuffer) b.shrink_to_fit();
}

void Connection::on_read(error_code ec, size_t) {
  reading_ = false;
  if (ec) {
    finish(ec);
    return;
  }
  last_heard_ = std::chrono::steady_clock::now();
  if (!probes_.empty()) answer_probes(true);
  bool more = true;
  if (live()) {
    stats_->read_bytes.fetch_add(message_->size(), std::memory_order_relaxed);
    if (ws_.got_text()) {
      const auto data = message_->cdata();
      more = shared_.hub.handle(
          *this, std::string_view(static_cast<const char*>(data.data()), data.size()), message_);
    } else {
      enqueue(signaling(messages::error("Binary messages are not accepted")));
    }
  }
  next_buffer();
  if (more) read_next();
}

Connection::Outgoing Connection::signaling(std::string text) {
  Outgoing m;
  m.head = std::move(text);
  return m;
}

void Connection::send(std::string text) {
  deliver([self = this, text = std::move(text)]() mutable {
    self->enqueue(signaling(std::move(text)));
  });
}

void Connection::relay(Relayed m) {
  deliver([self = this, m = std::move(m)]() mutable {
    const size_t held = m.head.capacity() + held_by(m.owner, m.payload.size());
    self->enqueue(Outgoing{std::move(m.head), std::move(m.owner), m.payload, messages::kRelayTail,
                           m.supersedable, m.received, held});
  });
}

void Connection::close(CloseReason why) {
  deliver([self = this, why] {
    if (!self->enter(State::closing)) return;
    self->arm_idle(kCloseTime);  // for the peer's close frame
    websocket::close_reason reason =
        why == CloseReason::taken_over
            ? websocket::close_reason(websocket::close_code::policy_error,
                                      "Peer id registered by another connection")
            : websocket::close_reason(websocket::close_code::going_away);
    self->ws_.async_close(reason, [keep = self->shared_from_this()](error_code) {});
  });
}

void Connection::shed(bool close) {
  deliver([self = this, close] {
    if (!self->live() && self->state_ != State::closing) return;
    if (close) {
      self->abandon("past the server's queue budget");
    } else {
      self->drop_superseded();
      self->account();
    }
  });
}

void Connection::probe(std::function<void(bool)> done) {
  deliver([self = this, done = std::move(done)]() mutable {
    if (!self->live()) {
      done(false);
      return;
    }
    self->probes_.push_back(std::move(done));
    if (self->probes_.size() > 1) return;  // one ping answers them all
    const uint64_t round = ++self->probe_round_;
    if (!self->pinging_) {
      self->pinging_ = true;
      self->ws_.async_ping(
          {}, [self = self->shared_from_this()](error_code) { self->pinging_ = false; });
    }
    self->probe_timer_.expires_after(kProbeTime);
    self->probe_timer_.async_wait([self = self->shared_from_this(), round](error_code ec) {
      // A timer that fired just as an answer cancelled it must not answer a later round.
      if (!ec)
        self->deliver([s = self.get(), round] {
          if (s->probe_round_ == round) s->answer_probes(false);
        });
    });
  });
}

void Connection::answer_probes(bool alive) {
  if (probes_.empty()) return;
  ++probe_round_;
  probe_timer_.cancel();
  auto waiting = std::move(probes_);
  probes_.clear();
  for (auto& done : waiting) done(alive);
}

void Connection::resume() {
  deliver([self = this] {
    if (self->state_ != State::finished && !self->reading_) self->read_next();
  });
}

void Connection::joined(Link& other) {
  auto& peer = static_cast<Connection&>(other);
  Placement& p = shared_.placement;
  std::lock_guard lock(p.mu);
  int home = peer.wanted_ >= 0 ? peer.wanted_.load() : wanted_.load();
  if (home < 0) home = static_cast<int>(p.least_loaded({peer.at_.load(), at_.load()}));
  for (Connection* c : {this, &peer}) {
    if (c->sessions_++ > 0) continue;  // stays with its first session
    c->wanted_ = home;
    ++p.load[static_cast<size_t>(home)];
  }
}

void Connection::left() {
  Placement& p = shared_.placement;
  std::lock_guard lock(p.mu);
  if (sessions_ == 0 || --sessions_ > 0) return;
  --p.load[static_cast<size_t>(wanted_.load())];
  wanted_ = -1;  // stays where it is
}

void Connection::enqueue(Outgoing m) {
  if (!live()) return;
  if (m.held == 0) m.held = m.head.capacity();
  m.held += sizeof(Outgoing);
  queued_bytes_ += m.size();
  held_bytes_ += m.held;
  queue_.push_back(std::move(m));
  const size_t bound = shared_.options.max_queue_bytes;
  // The front message may be on the wire; everything behind it can go. A frame gone stale
  // behind a newer one of its session goes at any time, so that a viewer that cannot keep up
  // sees fewer frames rather than older ones; the others only while over the bound. Nothing else
  // is ever dropped: it arrives in order, or the socket closes.
  const size_t first = writing_ ? 1 : 0;
  if (const Outgoing& newest = queue_.back(); newest.supersedable) {
    const auto stale_before = newest.received - kStale;
    for (size_t i = first; i + 1 < queue_.size();) {
      const Outgoing& q = queue_[i];
      if (!q.supersedable || q.head != newest.head) {
        ++i;
      } else if (q.received < stale_before) {
        drop(i);
      } else {
        break;  // the ones behind it are newer
      }
    }
  }
  if (queued_bytes_ > bound) drop_superseded();
  if (dropped_ != dropped_logged_) log_drops(false);
  stats_->queued(queued_bytes_);
  if (queued_bytes_ > bound + (writing_ ? queue_.front().size() : 0)) {
    abandon("the peer is not reading");
    return;
  }
  account();
  write_next();
}

// Every frame that a newer one of its session follows, but one on the wire.
void Connection::drop_superseded() {
  const size_t first = writing_ ? 1 : 0;
  std::vector<const std::string*> newer;  // sessions with a newer frame behind
  for (size_t i = queue_.size(); i-- > first;) {
    const Outgoing& q = queue_[i];
    if (!q.supersedable) continue;
    const bool superseded =
        std::any_of(newer.begin(), newer.end(), [&](const std::string* h) { return *h == q.head; });
    if (superseded)
      drop(i);
    else
      newer.push_back(&queue_[i].head);
  }
  if (dropped_ != dropped_logged_) log_drops(false);
}

void Connection::drop(size_t i) {
  queued_bytes_ -= queue_[i].size();
  held_bytes_ -= queue_[i].held;
  dropped_bytes_ += queue_[i].size();
  ++dropped_;
  stats_->dropped.fetch_add(1, std::memory_order_relaxed);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Tells the server's budget what the queue holds, and does what it orders.
void Connection::account() {
  size_t supersedable = 0;
  {
    const size_t first = writing_ ? 1 : 0;
    std::vector<const std::string*> newer;
    for (size_t i = queue_.size(); i-- > first;) {
      const Outgoing& q = queue_[i];
      if (!q.supersedable) continue;
      if (std::any_of(newer.begin(), newer.end(),
                      [&](const std::string* h) { return *h == q.head; }))
        supersedable += q.held;
      else
        newer.push_back(&q.head);
    }
  }
  for (auto& order : shared_.budget.update(this, weak_from_this(), held_bytes_, supersedable))
    order.queue->shed(order.close);
}

// What is queued must not be dropped and the socket does not take it: nothing more is queued,
// and the socket closes.
void Connection::abandon(const char* why) {
  if (!enter(State::abandoned)) return;
  shared_.log->warn("connection {}: {} bytes queued that may not be dropped, {}; closing", number_,
                    queued_bytes_, why);
  drop_queue();
  shut();
}

// Everything queued but a message on the wire, which the write still reads.
void Connection::drop_queue() {
  const size_t kept = writing_ && !queue_.empty() ? 1 : 0;
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
  queued_bytes_ = kept ? queue_.front().size() : 0;
  held_bytes_ = kept ? queue_.front().held : 0;
  shared_.budget.update(this, weak_from_this(), held_bytes_, 0);
}

void Connection::log_drops(bool final) {
  const auto now = std::chrono::steady_clock::now();
  if (!final && now - last_drop_log_ < std::chrono::seconds(5)) return;
  last_drop_log_ = now;
  shared_.log->warn("connection {}: dropped {} relayed frames ({} bytes) for a slow receiver{}",
                    number_, dropped_, dropped_bytes_, final ? " in all" : " so far");
  dropped_logged_ = dropped_;
}

void Connection::write_next() {
  if (writing_ || queue_.empty()) return;
  // Nothing goes after a close frame, ours or the peer's.
  if (!live() || !ws_.is_open()) {
    drop_queue();
    return;
  }
  writing_ = true;
  const Outgoing& m = queue_.front();
  ws_.next_layer().async_write_message(
      {m.head, m.payload, m.tail},
      beast::bind_front_handler(&Connection::on_write, shared_from_this()));
}

void Connection::on_write(error_code ec, size_t) {
  writing_ = false;
  if (!ec && queue_.front().owner)
    stats_->relayed(std::chrono::steady_clock::now() - queue_.front().received);
  queued_bytes_ -= queue_.front().size();
  held_bytes_ -= queue_.front().held;
  queue_.pop_front();
  if (ec || state_ == State::finished || state_ == State::abandoned) {
    // The read that is always pending fails as well and ends the connection.
    shut();
    return;
  }
  account();
  write_next();
}

// Ends the TCP connection at once; the pending read fails and finishes the connection.
void Connection::shut() {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  error_code e;
  socket.shutdown(tcp::socket::shutdown_both, e);
  socket.close(e);
}

void Connection::finish(error_code ec) {
  if (!enter(State::finished)) return;
  idle_timer_.cancel();
  shared_.hub.detach(*this);
  answer_probes(false);
  drop_queue();
  if (dropped_ != dropped_logged_) log_drops(true);
  const bool normal = ec == websocket::error::closed || ec == net::error::eof;
  log_event("closed", normal ? "" : ec.message());
}

// "opened", "closed" and "handshake failed": one line per connection at debug level, and at
// most one per period of each at info level, the others counted in the server's summary.
void Connection::log_event(const char* what, std::string_view detail) {
  std::string line;
  if (std::string_view(what) == "opened")
    line = fmt::format("connection {} opened from {}", number_, endpoint_text());
  else if (std::string_view(what) == "closed")
    line = fmt::format("connection {} closed{}{}", number_, detail.empty() ? "" : ": ", detail);
  else
    line = fmt::format("connection {} from {}: {}: {}", number_, endpoint_text(), what, detail);
  LogThrottle& t = std::string_view(what) == "opened"   ? shared_.opened
                   : std::string_view(what) == "closed" ? shared_.closed
                                                        : shared_.failed_handshakes;
  if (t.allow())
    shared_.log->info("{}", line);
  else
    shared_.log->debug("{}", line);
}

std::string Connection::endpoint_text() const {
  return address_ + ":" + std::to_string(remote_.port());
}

}  // namespace murvex::signal
