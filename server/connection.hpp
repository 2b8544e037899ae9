#pragma once
// One client's WebSocket connection: its opening handshake, its reads into the hub, its send
// queue, its time-outs, and the thread it runs on.
//
// Its life is one state, changed by enter() alone:
//   handshaking -> open      the WebSocket handshake is done; the hub knows the socket
//   handshaking -> finished  the handshake failed or was refused
//   open -> moving -> open   the socket goes to the thread its sessions were placed on
//   open -> closing          a close frame went out or came in; the closing handshake is timed
//   open, closing -> abandoned  the peer does not take what it must be sent; the socket is shut
//   any -> finished          the socket's last read has ended; the hub has forgotten it
// A move starts from open only, between messages, with nothing under way on the socket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/hub.hpp"
#include "server/wire_stream.hpp"

namespace murvex::signal {

struct Shared;
struct ContextStats;

class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  enum class State { handshaking, open, moving, closing, abandoned, finished };

  // `shared` outlives every connection of its server.
  Connection(boost::asio::ip::tcp::socket socket, Shared& shared,
             boost::asio::ip::tcp::endpoint remote, size_t context);
  ~Connection() override;

  // Reads the opening handshake; on the connection's thread.
  void start();
  // Closes a socket still in its opening handshake, from any thread.
  void drop_handshake();
  // Drops the frames of its queue that newer ones supersede, or closes the socket, to bring the
  // server's queued memory back under its budget; from any thread.
  void shed(bool close);

  void send(std::string text) override;
  void relay(Relayed m) override;
  void close(CloseReason why) override;
  uint64_t number() const override { return number_; }
  const std::string& address() const override { return address_; }
  void probe(std::function<void(bool)> done) override;
  void resume() override;
  void joined(Link& other) override;
  void left() override;

 private:
  // A message written as three pieces; signaling messages have only the first.
  struct Outgoing {
    std::string head;
    std::shared_ptr<const void> owner;
    std::string_view payload;
    std::string_view tail;
    bool supersedable = false;  // a frame that a newer one of its session replaces
    std::chrono::steady_clock::time_point received{};
    size_t held = 0;  // memory kept alive while queued
    size_t size() const { return head.size() + payload.size() + tail.size(); }
  };
  static Outgoing signaling(std::string text);

  // The one place where the state changes; answers false, changing nothing, for a transition
  // the life above does not have.
  bool enter(State next);
  bool live() const { return state_ == State::open || state_ == State::moving; }

  void deliver(std::function<void()> f);
  void drain();
  bool settle();
  void moved();

  void arm_idle(std::chrono::steady_clock::duration after);
  void on_idle();

  void on_request(boost::system::error_code ec, size_t);
  void refuse(boost::beast::http::status status, std::string_view why);
  void upgrade();
  void on_accept(boost::system::error_code ec);
  void read_next();
  void next_buffer();
  void on_read(boost::system::error_code ec, size_t);
  void answer_probes(bool alive);

  void enqueue(Outgoing m);
  void drop(size_t i);
  void drop_superseded();
  void abandon(const char* why);
  void drop_queue();
  void account();
  void log_drops(bool final);
  void write_next();
  void on_write(boost::system::error_code ec, size_t);
  void shut();
  void finish(boost::system::error_code ec);
  void log_event(const char* what, std::string_view detail);

  std::string endpoint_text() const;

  boost::beast::websocket::stream<WireStream> ws_;
  Shared& shared_;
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
  const boost::asio::ip::tcp::endpoint remote_;
  const std::string address_;
  const uint64_t number_;
  State state_ = State::handshaking;
  boost::beast::flat_buffer buffer_;  // the opening handshake
  std::shared_ptr<boost::beast::flat_buffer> message_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> request_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  size_t held_bytes_ = 0;
  // Operations under way on the socket.
  bool reading_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  // What the connection holds of the server's limits.
  bool in_gate_ = false;
  bool counted_ = false;
  std::vector<std::function<void(bool)>> probes_;
  uint64_t probe_round_ = 0;               // a timer of an earlier round answers nothing
  boost::asio::steady_timer probe_timer_;  // stays on the first context, as the next one
  boost::asio::steady_timer idle_timer_;
  // The last message or control frame, and the reads seen by the idle timer's last tick, which
  // count as a sign of life at that tick's time.
  std::chrono::steady_clock::time_point last_heard_;
  std::chrono::steady_clock::time_point last_tick_;
  std::chrono::steady_clock::time_point pinged_at_;  // the idle timer's last ping
  uint64_t reads_seen_ = 0;
  uint64_t dropped_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_{};
};

}  // namespace murvex::signal
