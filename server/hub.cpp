/*
 * Routes the signaling messages of attached links: registering a peer id, looking ids up, opening
 * a session with another peer, relaying payloads within it and ending it. Members keyed by link
 * pointer, the online map from id to link, sessions by id and lookups waiting by due time all sit
 * under one mutex, shared with a waker thread that answers lookups delayed by the rate limits.
 * handle() checks a message's keys before taking the lock, then dispatches; a register for an id
 * held elsewhere probes the holder, and finish_register() later calls the link's resume().
 */
#include "server/hub.hpp"

#include <sys/random.h>

#include <algorithm>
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

// A peer id must be a non-empty string of at most kMaxPeerIdBytes bytes.
bool valid_peer_id(const StringKey& k) {
  return k.is_string() && !k.text.empty() && k.text.size() <= Hub::kMaxPeerIdBytes;
}

// Connection requests from one address to one peer id: a few retries, then one every 12 s, so
// that no one can keep a host's accept prompt busy.
constexpr Rate kPairRate{1.0 / 12, 5};

constexpr std::string_view kTooManyRequests = "Too many requests; try again later";

}  // namespace

// Reads 16 bytes from getrandom, looping because a call may return fewer or be interrupted, and
// writes each as two lowercase hex digits, high nibble first: 0x3f becomes "3f", so every id has
// 32 characters. Any other failure throws.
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

Hub::Hub(std::shared_ptr<spdlog::logger> log, const Options& o)
    : log_(std::move(log)),
      socket_rate_{static_cast<double>(o.request_rate), static_cast<double>(o.request_burst)},
      max_sessions_(o.max_sessions_per_socket),
      known_(o.max_known_ids),
      address_requests_(Rate{static_cast<double>(o.address_request_rate),
                             static_cast<double>(o.address_request_burst)}),
      pair_requests_(kPairRate),
      waker_([this] { answer_waiting(); }) {}

Hub::~Hub() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the waker, which checks the flag under the same lock, cannot miss
    // it between its check and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  waker_.join();
}

// Members are keyed by the raw link pointer; the Member holds the shared pointer, which keeps the
// link alive while attached.
void Hub::attach(std::shared_ptr<Link> link) {
  std::lock_guard lock(mu_);
  Link* key = link.get();
  members_.emplace(
      key, Member{std::move(link), TokenBucket(socket_rate_, Clock::now()), {}, false, {}, {}});
}

void Hub::detach(Link& link) {
  std::lock_guard lock(mu_);
  auto it = members_.find(&link);
  if (it == members_.end()) return;
  Member& m = it->second;
  // The id's entry is erased only while this link holds it: after a takeover it belongs to the new
  // link.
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

// Answers false only when a register waits for the probe of the id's holder; every refused or
// malformed message answers true once an error is sent back.
bool Hub::handle(Link& link, std::string_view text, const std::shared_ptr<const void>& owner) {
  Scanned msg;
  if (const ScanResult r = scan_message(text, msg); !r.ok) {
    link.send(messages::error(r.error));
    return true;
  }
  if (!msg.type.is_string()) {
    link.send(messages::error(missing("type")));
    return true;
  }
  const std::string& type = msg.type.text;
  // The keys each type needs, checked before any state is read.
  std::string_view absent;
  Relayed relayed;
  if (type == "register" || type == "lookup") {
    if (!valid_peer_id(msg.peer_id)) absent = "peerId";
  } else if (type == "connect") {
    if (!msg.from.is_string())
      absent = "from";
    else if (!valid_peer_id(msg.to))
      absent = "to";
  } else if (type == "relay") {
    // A relay's frame is built here: its head names the session and sender, `owner` keeps alive
    // the text the payload view points into, and the receive time travels with it.
    if (!msg.from.is_string())
      absent = "from";
    else if (!msg.session_id.is_string())
      absent = "sessionId";
    else if (!msg.payload)
      absent = "payload";
    else
      relayed = {messages::relay_head(msg.session_id.text, msg.from.text), owner, *msg.payload,
                 Clock::now()};
  } else if (type == "disconnect") {
    if (!msg.session_id.is_string())
      absent = "sessionId";
    else if (!msg.from.is_string())
      absent = "from";
  } else {
    link.send(messages::error("Unknown message type " + quote(type)));
    return true;
  }
  if (!absent.empty()) {
    link.send(messages::error(missing(absent)));
    return true;
  }

  std::lock_guard lock(mu_);
  auto it = members_.find(&link);
  if (it == members_.end() || it->second.taken_over) return true;  // the socket is being closed
  Member& me = it->second;
  if (type == "register") return do_register(me, msg.peer_id.text);
  if (me.peer_id.empty()) {
    link.send(messages::error("Not registered"));
    return true;
  }
  if (type != "lookup" && msg.from.text != me.peer_id) {
    link.send(messages::error("'from' does not match the registered peer id"));
    return true;
  }
  if (type == "lookup") {
    do_lookup(me, msg.peer_id.text, Clock::now());
  } else if (type == "connect") {
    // Refused with the answer a connect waits for, so that the client shows why at once.
    if (allow_request(me, Clock::now()))
      do_connect(me, msg.to.text);
    else
      link.send(messages::connect_failed(msg.to.text, kTooManyRequests));
  } else if (type == "relay") {
    do_relay(me, msg.session_id.text, std::move(relayed));
  } else {
    do_disconnect(me, msg.session_id.text);
  }
  return true;
}

// The socket's bucket is tried first; when it refuses, the address's bucket is not touched at all.
bool Hub::allow_request(Member& me, Clock::time_point now) {
  return me.requests.take(socket_rate_, now) && address_requests_.take(me.link->address(), now);
}

bool Hub::do_register(Member& me, const std::string& peer_id) {
  // Registering the same id again answers registered again; another id is refused, so a link keeps
  // its first id.
  if (!me.peer_id.empty()) {
    if (me.peer_id == peer_id) {
      me.link->send(messages::registered(peer_id));
    } else {
      me.link->send(messages::error("Already registered as another peer id"));
    }
    return true;
  }
  if (auto on = online_.find(peer_id); on != online_.end()) {
    // Ids carry no secret: another socket gets the id only when the one holding it is dead, as
    // that of a client that lost its network, whatever the address: behind a shared address a
    // neighbour is no more trusted than anyone. A page that reloads closes its old socket as it
    // goes, so its new one does not wait. Each try costs the holder a ping, so tries count as
    // requests.
    Member& holder = members_.at(on->second);
    if (!allow_request(me, Clock::now())) {
      me.link->send(messages::error(kTooManyRequests));
      return true;
    }
    log_->info("connection {}: asks for peer {}, held by connection {}; probing it",
               me.link->number(), quote(peer_id), holder.link->number());
    // The callback holds the asking link's shared pointer but only the holder's raw pointer, which
    // finish_register() dereferences only after finding it still in the online map.
    holder.link->probe([this, me_link = me.link, holder_link = holder.link.get(), peer_id](
                           bool alive) { finish_register(me_link, holder_link, peer_id, alive); });
    return false;
  }
  me.peer_id = peer_id;
  online_.emplace(peer_id, me.link.get());
  known_.add(peer_id);
  log_->info("connection {}: registered as {}", me.link->number(), quote(peer_id));
  me.link->send(messages::registered(peer_id));
  return true;
}

void Hub::finish_register(const std::shared_ptr<Link>& me_link, Link* holder,
                          const std::string& peer_id, bool holder_alive) {
  std::lock_guard lock(mu_);
  auto it = members_.find(me_link.get());
  if (it == members_.end()) return;
  Member& me = it->second;
  auto on = online_.find(peer_id);
  // Holding the id in the online map proves the holder is still a member, since detach() and
  // take_over() both erase that entry, so the raw pointer may be used.
  const bool still_held = on != online_.end() && on->second == holder;
  if (still_held && holder_alive) {
    log_->info("connection {}: refused peer {}: connection {} holds it and answers",
               me.link->number(), quote(peer_id), holder->number());
    me.link->send(messages::error("Peer id is registered by a live connection"));
    me.link->resume();
    return;
  }
  // A silent holder is taken over; if the id was freed or changed hands meanwhile, do_register()
  // just runs again and may start a new probe, answering false so resume() waits for that one.
  if (still_held) {
    log_->info("connection {}: peer {} taken over by connection {}, which did not answer",
               holder->number(), quote(peer_id), me.link->number());
    take_over(members_.at(holder));
  }
  if (do_register(me, peer_id)) me.link->resume();
}

// Sessions end first, telling their other sides; the mark makes handle() ignore the holder's later
// messages and answer_waiting() drop its lookups, while the member stays until detach().
void Hub::take_over(Member& holder) {
  end_sessions_of(holder, EndCause::taken_over);
  holder.taken_over = true;
  holder.link->close(Link::CloseReason::taken_over);
  online_.erase(holder.peer_id);
}

// Past the rate a lookup waits for its turn rather than being refused: a client takes a lookup
// it gets no answer to as "not found", which would be false. The answer tells the state when it
// is sent.
void Hub::do_lookup(Member& me, const std::string& peer_id, Clock::time_point now) {
  // One answer completes every lookup of the id that the client has pending.
  for (const WaitingLookup& w : me.waiting)
    if (w.peer_id == peer_id) return;
  const std::string& address = me.link->address();
  const Clock::duration wait =
      std::max(me.requests.wait(socket_rate_, now), address_requests_.wait(address, now));
  if (wait == Clock::duration::zero()) {
    me.requests.reserve(socket_rate_, now);
    address_requests_.reserve(address, now);
    answer_lookup(me, peer_id);
    return;
  }
  // No turn comes in time for the client: the refusal is the true answer.
  if (wait > kMaxLookupWait || me.waiting.size() >= kMaxWaitingLookups) {
    me.link->send(messages::error(kTooManyRequests));
    return;
  }
  me.requests.reserve(socket_rate_, now);
  address_requests_.reserve(address, now);
  const Clock::time_point due = now + wait;
  me.waiting.push_back({peer_id, due});
  // The waker sleeps until the earliest due time, so it needs waking only when this entry comes
  // before every other.
  const bool earliest = due_.empty() || due < due_.begin()->first;
  due_.emplace(due, me.link.get());
  if (earliest) wake_.notify_one();
}

void Hub::answer_lookup(Member& me, const std::string& peer_id) {
  const bool online = online_.contains(peer_id);
  // An id counts as found when it is online or in the known set; the second flag says whether it
  // is online now.
  me.link->send(messages::lookup_result(peer_id, online || known_.contains(peer_id), online));
}

void Hub::answer_waiting() {
  std::unique_lock lock(mu_);
  // Wakes may be spurious or early; each round rereads the clock and answers only what is due.
  while (!stopping_) {
    if (due_.empty())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, due_.begin()->first);
    const Clock::time_point now = Clock::now();
    // A member may have several entries here; the first to come due answers all its lookups due by
    // then, and later ones find nothing left.
    while (!due_.empty() && due_.begin()->first <= now) {
      Link* link = due_.begin()->second;
      due_.erase(due_.begin());
      // A socket that has gone took its waiting lookups with it.
      auto it = members_.find(link);
      if (it == members_.end()) continue;
      Member& m = it->second;
      for (; !m.waiting.empty() && m.waiting.front().due <= now; m.waiting.pop_front())
        if (!m.taken_over) answer_lookup(m, m.waiting.front().peer_id);
    }
  }
}

// At the cap there is still room when a session is pending, since do_connect() then ends the
// oldest pending one to make space.
bool Hub::room_for_session(const Member& m) const {
  if (m.sessions.size() < max_sessions_) return true;
  return std::any_of(m.sessions.begin(), m.sessions.end(),
                     [&](const std::string& id) { return !sessions_.at(id).established; });
}

void Hub::end_oldest_pending(Member& m) {
  const std::string* oldest = nullptr;
  uint64_t order = UINT64_MAX;
  for (const std::string& id : m.sessions) {
    const Session& s = sessions_.at(id);
    if (!s.established && s.order < order) {
      order = s.order;
      oldest = &id;
    }
  }
  // The id is copied because end_session() erases it from the set `oldest` points into; a null
  // ender means both sides are told.
  if (oldest != nullptr) end_session(std::string(*oldest), nullptr, EndCause::displaced);
}

void Hub::do_connect(Member& me, const std::string& to) {
  const char* reason = nullptr;
  auto on = online_.find(to);
  if (to == me.peer_id) {
    reason = "Cannot connect to yourself";
  } else if (on == online_.end()) {
    reason = known_.contains(to) ? "Peer is offline" : "Peer not found";
  }
  Member* target = reason == nullptr ? &members_.at(on->second) : nullptr;
  if (target != nullptr) {
    if (!room_for_session(me)) {
      reason = "Too many sessions";
    } else if (!room_for_session(*target)) {
      reason = "Peer has too many sessions";
    } else if (!pair_requests_.take(me.link->address() + '\n' + to, Clock::now())) {
      reason = "Too many requests to this peer; try again later";
    }
  }
  if (reason != nullptr) {
    me.link->send(messages::connect_failed(to, reason));
    return;
  }
  // Past the room checks, a member at its cap has a pending session, and its oldest one goes.
  for (Member* m : {&me, target})
    if (m->sessions.size() >= max_sessions_) end_oldest_pending(*m);
  std::string id = new_session_id();
  sessions_.emplace(id, Session{me.link.get(), target->link.get(), next_order_++});
  me.sessions.insert(id);
  target->sessions.insert(id);
  me.link->joined(*target->link);
  log_->info("session {} started: {} -> {}", id, quote(me.peer_id), quote(to));
  me.link->send(messages::connect_pending(to, id));
  target->link->send(messages::connection_request(me.peer_id, id));
}

Hub::Session* Hub::session_of(Member& me, const std::string& session_id) {
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return nullptr;
  Link* self = me.link.get();
  // An unknown id and one the link is not in get the same answer, so a link learns nothing of
  // others' sessions.
  if (s->second.requester != self && s->second.target != self) return nullptr;
  return &s->second;
}

void Hub::do_relay(Member& me, const std::string& session_id, Relayed relayed) {
  Session* s = session_of(me, session_id);
  if (s == nullptr) {
    me.link->send(messages::error("Not a member of this session"));
    return;
  }
  // Only the target's relay marks a session established, taking it out of the pending ones a newer
  // request may displace.
  if (s->target == me.link.get()) s->established = true;
  Link* other = s->requester == me.link.get() ? s->target : s->requester;
  other->relay(std::move(relayed));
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
    // A side already detached is skipped; each remaining side gets left(), and session_ended goes
    // only to a side that did not end the session.
    if (m == members_.end()) continue;
    m->second.sessions.erase(session_id);
    side->left();
    if (side != ender) side->send(messages::session_ended(session_id));
  }
  const char* why = cause == EndCause::disconnect   ? "disconnect"
                    : cause == EndCause::closed     ? "socket closed"
                    : cause == EndCause::taken_over ? "peer id taken over"
                                                    : "displaced by a newer request";
  log_->info("session {} ended ({})", session_id, why);
}

void Hub::end_sessions_of(Member& m, EndCause cause) {
  // The ids are copied because end_session() erases each from m.sessions while this loop runs.
  const std::vector<std::string> ids(m.sessions.begin(), m.sessions.end());
  for (const std::string& id : ids) end_session(id, m.link.get(), cause);
}

}  // namespace murvex::signal
