#include "server/hub.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "json/writer.hpp"
#include "server/messages.hpp"
#include "server/scanner.hpp"

namespace murvex::signal {
namespace {

using json::quote;  // user texts in log lines, escaped so they cannot forge a line

std::string missing(std::string_view key) {
  return "Missing or invalid key '" + std::string(key) + "'";
}

bool valid_peer_id(const StringKey& k) {
  return k.is_string() && !k.text.empty() && k.text.size() <= Hub::kMaxPeerIdBytes;
}

}  // namespace

std::string new_session_id() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return id;
}

Hub::Hub(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

void Hub::attach(std::shared_ptr<Link> link) {
  std::lock_guard lock(mu_);
  Link* key = link.get();
  members_.emplace(key, Member{std::move(link), {}, false, {}});
}

void Hub::detach(Link& link) {
  std::lock_guard lock(mu_);
  auto it = members_.find(&link);
  if (it == members_.end()) return;
  Member& m = it->second;
  if (!m.peer_id.empty()) {
    auto on = online_.find(m.peer_id);
    if (on != online_.end() && on->second == &link) online_.erase(on);
  }
  end_sessions_of(m, EndCause::closed);
  members_.erase(it);
}

void Hub::close_all() {
  std::lock_guard lock(mu_);
  for (auto& [key, m] : members_) m.link->close(Link::CloseReason::shutdown);
}

size_t Hub::size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

void Hub::handle(Link& link, std::string_view text) {
  Scanned msg;
  if (const ScanResult r = scan_message(text, msg); !r.ok) {
    link.send(messages::error(r.error));
    return;
  }
  if (!msg.type.is_string()) {
    link.send(messages::error(missing("type")));
    return;
  }
  const std::string& type = msg.type.text;
  // The keys each type needs, checked before any state is read.
  std::string_view absent;
  std::string relayed;
  if (type == "register" || type == "lookup") {
    if (!valid_peer_id(msg.peer_id)) absent = "peerId";
  } else if (type == "connect") {
    if (!msg.from.is_string())
      absent = "from";
    else if (!valid_peer_id(msg.to))
      absent = "to";
  } else if (type == "relay") {
    if (!msg.from.is_string())
      absent = "from";
    else if (!msg.session_id.is_string())
      absent = "sessionId";
    else if (!msg.payload)
      absent = "payload";
    else
      relayed = messages::relay(msg.session_id.text, msg.from.text, *msg.payload);
  } else if (type == "disconnect") {
    if (!msg.session_id.is_string())
      absent = "sessionId";
    else if (!msg.from.is_string())
      absent = "from";
  } else {
    link.send(messages::error("Unknown message type " + quote(type)));
    return;
  }
  if (!absent.empty()) {
    link.send(messages::error(missing(absent)));
    return;
  }

  std::lock_guard lock(mu_);
  auto it = members_.find(&link);
  if (it == members_.end() || it->second.taken_over) return;  // the socket is being closed
  Member& me = it->second;
  if (type == "register") {
    do_register(me, msg.peer_id.text);
    return;
  }
  if (me.peer_id.empty()) {
    link.send(messages::error("Not registered"));
    return;
  }
  if (type != "lookup" && msg.from.text != me.peer_id) {
    link.send(messages::error("'from' does not match the registered peer id"));
    return;
  }
  if (type == "lookup") {
    do_lookup(me, msg.peer_id.text);
  } else if (type == "connect") {
    do_connect(me, msg.to.text);
  } else if (type == "relay") {
    do_relay(me, msg.session_id.text, std::move(relayed));
  } else {
    do_disconnect(me, msg.session_id.text);
  }
}

void Hub::do_register(Member& me, const std::string& peer_id) {
  if (!me.peer_id.empty()) {
    if (me.peer_id == peer_id) {
      me.link->send(messages::registered(peer_id));
    } else {
      me.link->send(messages::error("Already registered as another peer id"));
    }
    return;
  }
  if (auto on = online_.find(peer_id); on != online_.end()) {
    // A reconnecting client may arrive before its old socket is seen to close.
    Member& old = members_.at(on->second);
    log_->info("connection {}: peer {} taken over by connection {}", old.link->number(),
               quote(peer_id), me.link->number());
    end_sessions_of(old, EndCause::taken_over);
    old.taken_over = true;
    old.link->close(Link::CloseReason::taken_over);
    online_.erase(on);
  }
  me.peer_id = peer_id;
  online_.emplace(peer_id, me.link.get());
  known_.insert(peer_id);
  log_->info("connection {}: registered as {}", me.link->number(), quote(peer_id));
  me.link->send(messages::registered(peer_id));
}

void Hub::do_lookup(Member& me, const std::string& peer_id) {
  me.link->send(
      messages::lookup_result(peer_id, known_.contains(peer_id), online_.contains(peer_id)));
}

void Hub::do_connect(Member& me, const std::string& to) {
  const char* reason = nullptr;
  auto on = online_.find(to);
  if (to == me.peer_id) {
    reason = "Cannot connect to yourself";
  } else if (on == online_.end()) {
    reason = known_.contains(to) ? "Peer is offline" : "Peer not found";
  }
  if (reason != nullptr) {
    me.link->send(messages::connect_failed(to, reason));
    return;
  }
  Member& target = members_.at(on->second);
  std::string id = new_session_id();
  sessions_.emplace(id, Session{me.link.get(), target.link.get()});
  me.sessions.insert(id);
  target.sessions.insert(id);
  log_->info("session {} started: {} -> {}", id, quote(me.peer_id), quote(to));
  me.link->send(messages::connect_pending(to, id));
  target.link->send(messages::connection_request(me.peer_id, id));
}

Hub::Session* Hub::session_of(Member& me, const std::string& session_id) {
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return nullptr;
  Link* self = me.link.get();
  if (s->second.requester != self && s->second.target != self) return nullptr;
  return &s->second;
}

void Hub::do_relay(Member& me, const std::string& session_id, std::string relayed) {
  Session* s = session_of(me, session_id);
  if (s == nullptr) {
    me.link->send(messages::error("Not a member of this session"));
    return;
  }
  Link* other = s->requester == me.link.get() ? s->target : s->requester;
  other->send(std::move(relayed), true);
}

void Hub::do_disconnect(Member& me, const std::string& session_id) {
  if (session_of(me, session_id) == nullptr) {
    me.link->send(messages::error("Not a member of this session"));
    return;
  }
  end_session(session_id, me.link.get(), EndCause::disconnect);
}

void Hub::end_session(const std::string& session_id, Link* ender, EndCause cause) {
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return;
  const Session session = s->second;
  sessions_.erase(s);
  for (Link* side : {session.requester, session.target}) {
    auto m = members_.find(side);
    if (m == members_.end()) continue;
    m->second.sessions.erase(session_id);
    if (side != ender) side->send(messages::session_ended(session_id));
  }
  const char* why = cause == EndCause::disconnect ? "disconnect"
                    : cause == EndCause::closed   ? "socket closed"
                                                  : "peer id taken over";
  log_->info("session {} ended ({})", session_id, why);
}

void Hub::end_sessions_of(Member& m, EndCause cause) {
  const std::vector<std::string> ids(m.sessions.begin(), m.sessions.end());
  for (const std::string& id : ids) end_session(id, m.link.get(), cause);
}

}  // namespace murvex::signal
