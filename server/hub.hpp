#pragma once
// Registrations, sessions and routing: what the server knows and whom it tells what. The hub
// knows sockets only as links, so the rules are the same whatever carries the messages.

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "server/limits.hpp"
#include "server/messages.hpp"
#include "server/options.hpp"

namespace murvex::signal {

// A relayed message as it goes out: the server's start of it, the sender's payload where it was
// read, and the closing brace. No copy of the payload is made.
struct Relayed {
  std::string head;
  std::shared_ptr<const void> owner;  // keeps `payload` readable
  std::string_view payload;
  std::chrono::steady_clock::time_point received;
  bool supersedable = false;  // a "video-frame", which a newer one replaces
  size_t size() const { return head.size() + payload.size() + messages::kRelayTail.size(); }
};

// One client socket as the hub sees it. Every call is safe from any thread and returns at once.
class Link {
 public:
  enum class CloseReason { taken_over, shutdown };

  virtual ~Link() = default;
  // Queue one text message. A receiver that does not keep up loses relayed video frames that a
  // newer one has superseded, never anything else.
  virtual void send(std::string text) = 0;
  virtual void relay(Relayed message) = 0;
  virtual void close(CloseReason why) = 0;
  // The number that names the socket in log lines.
  virtual uint64_t number() const = 0;
  // The remote address, without the port.
  virtual const std::string& address() const = 0;
  // Asks whether the peer is still there: `done(true)` once it answers a ping or sends anything
  // within the probe time, `done(false)` otherwise or when the socket closes. `done` runs later,
  // never inside this call.
  virtual void probe(std::function<void(bool alive)> done) = 0;
  // Reads the socket's next message, after handle() held it back.
  virtual void resume() = 0;
  // A session between this socket and `peer` started, or one of this socket's sessions ended:
  // the carrier may handle a session's two sockets on one thread.
  virtual void joined(Link& peer) { (void)peer; }
  virtual void left() {}
};

class Hub {
 public:
  Hub(std::shared_ptr<spdlog::logger> log, const Options& options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A socket is open; the hub holds it until detach().
  void attach(std::shared_ptr<Link> link);
  // The socket has closed: its peer id goes offline and each of its sessions ends.
  void detach(Link& link);
  // One text message received on `link`; `owner` keeps `text` readable for as long as a relayed
  // message refers to it. Answers false when the socket's next message must wait for the hub to
  // call `resume()`, while a registration is being decided.
  bool handle(Link& link, std::string_view text, const std::shared_ptr<const void>& owner);
  // Closes every socket, for shutdown.
  void close_all();
  size_t size() const;

  static constexpr size_t kMaxPeerIdBytes = 256;
  // A lookup past the request rate waits for its turn when that comes this soon (a client
  // gives up on an answer after 5 s), and a socket has at most so many waiting.
  static constexpr Clock::duration kMaxLookupWait = std::chrono::seconds(4);
  static constexpr size_t kMaxWaitingLookups = 16;

 private:
  struct WaitingLookup {
    std::string peer_id;
    Clock::time_point due;
  };
  struct Member {
    std::shared_ptr<Link> link;
    TokenBucket requests;
    std::string peer_id;  // empty until registered
    bool taken_over = false;
    std::unordered_set<std::string> sessions;
    std::deque<WaitingLookup> waiting;  // oldest first, due in that order
  };
  struct Session {
    Link* requester;
    Link* target;
    uint64_t order;  // older sessions have smaller numbers
    // The peer that was asked has sent data, so it accepted. The requester's own relays do not
    // count: a stranger could otherwise pin every session slot of a host.
    bool established = false;
  };
  enum class EndCause { disconnect, closed, taken_over, displaced };

  // Answers false when the decision waits for the current holder of the id to answer a probe.
  bool do_register(Member& me, const std::string& peer_id);
  void finish_register(const std::shared_ptr<Link>& me, Link* holder, const std::string& peer_id,
                       bool holder_alive);
  void take_over(Member& holder);
  bool allow_request(Member& me, Clock::time_point now);
  void do_lookup(Member& me, const std::string& peer_id, Clock::time_point now);
  void answer_lookup(Member& me, const std::string& peer_id);
  // The waker thread: answers waiting lookups when they are due.
  void answer_waiting();
  void do_connect(Member& me, const std::string& to);
  void do_relay(Member& me, const std::string& session_id, Relayed relayed);
  void do_disconnect(Member& me, const std::string& session_id);
  // Removes the session and tells its members other than `ender` (none when null) with
  // "session-ended".
  void end_session(const std::string& session_id, Link* ender, EndCause cause);
  // Ends every session of `m`, as seen from `m`'s side.
  void end_sessions_of(Member& m, EndCause cause);
  // The session when `me` is one of its two sockets.
  Session* session_of(Member& me, const std::string& session_id);
  // Makes room for one more session of `m`: false when every one it holds is established.
  bool room_for_session(const Member& m) const;
  void end_oldest_pending(Member& m);

  std::shared_ptr<spdlog::logger> log_;
  const Rate socket_rate_;
  const unsigned max_sessions_;
  mutable std::mutex mu_;
  std::unordered_map<Link*, Member> members_;
  std::unordered_map<std::string, Link*> online_;  // peer id -> the socket holding it
  KnownIds known_;                                 // ids registered lately
  std::unordered_map<std::string, Session> sessions_;
  Buckets address_requests_;
  Buckets pair_requests_;  // connects from one address to one peer id
  uint64_t next_order_ = 0;
  std::multimap<Clock::time_point, Link*> due_;  // when a socket's waiting lookup is due
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread waker_;  // last: it starts once everything above is built
};

// 128 random bits from the system's generator, as 32 lower-case hex digits.
std::string new_session_id();

}  // namespace murvex::signal
