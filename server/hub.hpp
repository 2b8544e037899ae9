#pragma once
// Registrations, sessions and routing: what the server knows and whom it tells what. The hub
// knows sockets only as links, so the rules are the same whatever carries the messages.

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace murvex::signal {

// One client socket as the hub sees it. Every call is safe from any thread and returns at once.
class Link {
 public:
  enum class CloseReason { taken_over, shutdown };

  virtual ~Link() = default;
  // Queues one text message. Relayed data is `droppable`: a receiver that does not keep up loses
  // its oldest queued relayed messages, never signaling ones.
  virtual void send(std::string text, bool droppable = false) = 0;
  virtual void close(CloseReason why) = 0;
  // The number that names the socket in log lines.
  virtual uint64_t number() const = 0;
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<spdlog::logger> log);

  // A socket is open; the hub holds it until detach().
  void attach(std::shared_ptr<Link> link);
  // The socket has closed: its peer id goes offline and each of its sessions ends.
  void detach(Link& link);
  // One text message received on `link`.
  void handle(Link& link, std::string_view text);
  // Closes every socket, for shutdown.
  void close_all();
  size_t size() const;

  static constexpr size_t kMaxPeerIdBytes = 256;

 private:
  struct Member {
    std::shared_ptr<Link> link;
    std::string peer_id;  // empty until registered
    bool taken_over = false;
    std::unordered_set<std::string> sessions;
  };
  struct Session {
    Link* requester;
    Link* target;
  };
  enum class EndCause { disconnect, closed, taken_over };

  void do_register(Member& me, const std::string& peer_id);
  void do_lookup(Member& me, const std::string& peer_id);
  void do_connect(Member& me, const std::string& to);
  void do_relay(Member& me, const std::string& session_id, std::string relayed);
  void do_disconnect(Member& me, const std::string& session_id);
  // Removes the session and tells its member other than `ender` with "session-ended".
  void end_session(const std::string& session_id, Link* ender, EndCause cause);
  // Ends every session of `m`, as seen from `m`'s side.
  void end_sessions_of(Member& m, EndCause cause);
  // The session when `me` is one of its two sockets.
  Session* session_of(Member& me, const std::string& session_id);

  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mu_;
  std::unordered_map<Link*, Member> members_;
  std::unordered_map<std::string, Link*> online_;  // peer id -> the socket holding it
  std::unordered_set<std::string> known_;          // every peer id registered in this run
  std::unordered_map<std::string, Session> sessions_;
};

// 128 random bits from the system's generator, as 32 lower-case hex digits.
std::string new_session_id();

}  // namespace murvex::signal
