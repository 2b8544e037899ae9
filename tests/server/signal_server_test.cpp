// murvex-signal as clients meet it: the real binary on a free loopback port, real WebSocket
// clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "server/signal_support.hpp"

namespace murvex::signal::test {
namespace {

using murvex::json::quote;

// The client stops reading: a read in flight, if any, completes on the answer to a lookup, and
// none follows it.
void stop_reading(Client& c, const std::string& id) {
  c.pause_reading();
  c.send(lookup_msg(id));
  c.recv(500ms);
}

// Every message that arrives until the client has been quiet for a moment.
std::vector<ojson> drain(Client& c) {
  std::vector<ojson> all;
  while (auto text = c.recv(300ms)) all.push_back(ojson::parse(*text, nullptr, false));
  return all;
}

std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> k;
  if (j.is_object())
    for (const auto& [key, value] : j.items()) k.push_back(key);
  return k;
}

std::string error_text(const std::string& message) {
  return R"({"type":"error","message":)" + quote(message) + "}";
}

class SignalServer : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(server_->stop(), 0) << server_->output(); }

  void restart(std::vector<std::string> flags, bool measured_memory = false) {
    server_->stop();
    server_ = std::make_unique<ServerProcess>(std::move(flags), measured_memory);
  }

  std::unique_ptr<Client> client() { return std::make_unique<Client>(server_->port()); }

  std::unique_ptr<Client> peer(const std::string& id, const std::string& source = "127.0.0.1") {
    auto c = std::make_unique<Client>(server_->port(), source);
    c->send(register_msg(id));
    EXPECT_EQ(next(*c), R"({"type":"registered","peerId":)" + quote(id) + "}");
    return c;
  }

  // Polls `asker`'s lookups until `id` is offline.
  bool wait_offline(Client& asker, const std::string& id, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      asker.send(lookup_msg(id));
      if (next_json(asker).value("online", true) == false) return true;
      std::this_thread::sleep_for(100ms);  // within the default request rate
    }
    return false;
  }

  std::unique_ptr<ServerProcess> server_ = std::make_unique<ServerProcess>();
};

TEST_F(SignalServer, RegisterBindsTheSocketToItsId) {
  auto c = peer("111111");
  c->send(register_msg("111111"));
  EXPECT_EQ(next(*c), R"({"type":"registered","peerId":"111111"})");
  c->send(register_msg("222222"));
  EXPECT_EQ(next(*c), error_text("Already registered as another peer id"));
  c->send(lookup_msg("222222"));
  EXPECT_EQ(next(*c), R"({"type":"lookup-result","peerId":"222222","found":false,"online":false})");
}

TEST_F(SignalServer, LookupTellsFoundAndOnline) {
  auto asker = peer("200000");
  auto online = peer("200001");
  peer("200002").reset();  // registered, then gone
  ASSERT_TRUE(wait_offline(*asker, "200002"));
  struct Case {
    const char* id;
    bool found, online;
  };
  for (const Case& c :
       {Case{"200001", true, true}, Case{"200002", true, false}, Case{"299999", false, false}}) {
    asker->send(lookup_msg(c.id));
    EXPECT_EQ(next(*asker), std::string(R"({"type":"lookup-result","peerId":")") + c.id +
                                R"(","found":)" + (c.found ? "true" : "false") + R"(,"online":)" +
                                (c.online ? "true" : "false") + "}");
  }
}

TEST_F(SignalServer, ConnectGivesBothPeersOneUnguessableSession) {
  auto c = peer("310001");
  auto h = peer("310002");
  c->send(connect_msg("310001", "310002"));
  const ojson pending = next_json(*c);
  const ojson request = next_json(*h);
  EXPECT_EQ(keys(pending), (std::vector<std::string>{"type", "peerId", "sessionId"}));
  EXPECT_EQ(keys(request), (std::vector<std::string>{"type", "from", "sessionId"}));
  EXPECT_EQ(pending["type"], "connect-pending");
  EXPECT_EQ(pending["peerId"], "310002");
  EXPECT_EQ(request["type"], "connection-request");
  EXPECT_EQ(request["from"], "310001");
  const std::string id = pending["sessionId"];
  EXPECT_EQ(request["sessionId"], id);
  EXPECT_EQ(id.size(), 32u);  // 128 random bits in hex
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(open_session(*c, "310001", *h, "310002"), id);
}

TEST_F(SignalServer, ConnectFailsWithAReason) {
  auto c = peer("320001");
  peer("320002").reset();
  ASSERT_TRUE(wait_offline(*c, "320002"));
  struct Case {
    const char* to;
    const char* reason;
  };
  for (const Case& k : {Case{"329999", "Peer not found"}, Case{"320002", "Peer is offline"},
                        Case{"320001", "Cannot connect to yourself"}}) {
    c->send(connect_msg("320001", k.to));
    EXPECT_EQ(next(*c), std::string(R"({"type":"connect-failed","peerId":")") + k.to +
                            R"(","reason":")" + k.reason + R"("})");
  }
}

TEST_F(SignalServer, RelayCarriesThePayloadUnchangedBothWays) {
  auto a = peer("330001");
  auto b = peer("330002");
  const std::string s = open_session(*a, "330001", *b, "330002");
  const std::vector<std::string> payloads = {
      R"("{\"type\":\"video-frame\",\"width\":2,\"height\":1,\"data\":[255,216,0]}")",
      R"({"type":"video-frame","width":2,"height":1,"data":[255,216,0]})",
      R"({ "type" : "message" , "text" : "caf\u00e9 \"quoted\" \\ \n" })",
      R"("\ud83d\ude00 and a lone \udc00")",
      "[1, [2, {}], -3.5e2]",
      "42",
      "null"};
  for (const std::string& p : payloads) {
    a->send(relay_msg("330001", s, p));
    EXPECT_EQ(next(*b),
              R"({"type":"relay","sessionId":")" + s + R"(","from":"330001","payload":)" + p + "}");
    b->send(relay_msg("330002", s, p));
    EXPECT_EQ(next(*a),
              R"({"type":"relay","sessionId":")" + s + R"(","from":"330002","payload":)" + p + "}");
  }
  // Keys the server does not know are passed over, wherever they stand.
  a->send(R"({"type":"relay","extra":{"x":[1,2]},"from":"330001","payload":"{}","sessionId":")" +
          s + R"(","more":true})");
  EXPECT_EQ(next(*b),
            R"({"type":"relay","sessionId":")" + s + R"(","from":"330001","payload":"{}"})");
}

TEST_F(SignalServer, DisconnectEndsTheSessionForTheOtherPeer) {
  auto a = peer("340001");
  auto b = peer("340002");
  const std::string s = open_session(*a, "340001", *b, "340002");
  a->send(disconnect_msg(s, "340001"));
  EXPECT_EQ(next(*b), R"({"type":"session-ended","sessionId":")" + s + R"("})");
  EXPECT_TRUE(a->quiet());
  b->send(relay_msg("340002", s, R"("{}")"));
  EXPECT_EQ(next(*b), error_text("Not a member of this session"));
  EXPECT_TRUE(a->quiet());
}

TEST_F(SignalServer, ASocketThatClosesEndsItsSessions) {
  for (const bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "abrupt close" : "closing handshake");
    const std::string a_id = abrupt ? "350011" : "350001";
    const std::string b_id = abrupt ? "350012" : "350002";
    auto a = peer(a_id);
    auto b = peer(b_id);
    const std::string s = open_session(*a, a_id, *b, b_id);
    a->close(abrupt);
    EXPECT_EQ(next(*b), R"({"type":"session-ended","sessionId":")" + s + R"("})");
    b->send(lookup_msg(a_id));
    EXPECT_EQ(next(*b),
              R"({"type":"lookup-result","peerId":")" + a_id + R"(","found":true,"online":false})");
  }
}

// A page that reloads closes its socket as it goes: the new one gets the id at once, also when
// it asks before the server has finished with the old one.
TEST_F(SignalServer, AReloadedPageTakesItsIdOver) {
  auto old_socket = peer("360001");
  auto other = peer("360002");
  const std::string s = open_session(*other, "360002", *old_socket, "360001");
  old_socket->close();
  ASSERT_TRUE(old_socket->wait_closed());
  const auto asked = std::chrono::steady_clock::now();
  auto fresh = peer("360001");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);  // no ping waited out
  EXPECT_EQ(next(*other), R"({"type":"session-ended","sessionId":")" + s + R"("})");
  other->send(lookup_msg("360001"));
  EXPECT_EQ(next(*other),
            R"({"type":"lookup-result","peerId":"360001","found":true,"online":true})");
  // The id now reaches the new socket.
  const std::string s2 = open_session(*other, "360002", *fresh, "360001");
  other->send(relay_msg("360002", s2, R"("{\"type\":\"message\",\"text\":\"hi\"}")"));
  EXPECT_NE(next(*fresh).find(R"("payload":"{\"type\":\"message\")"), std::string::npos);
}

// Another address (another loopback address here) asks for an id that a socket holds: it gets
// the id only when that socket does not answer.
TEST_F(SignalServer, AnIdHeldByAnAnsweringSocketStaysWithIt) {
  auto holder = peer("361001");
  auto controller = peer("361002");
  const std::string s = open_session(*controller, "361002", *holder, "361001");
  auto intruder = std::make_unique<Client>(server_->port(), "127.0.0.2");
  intruder->send(register_msg("361001"));
  EXPECT_EQ(next(*intruder), error_text("Peer id is registered by a live connection"));
  EXPECT_FALSE(holder->wait_closed(100ms));
  // The session goes on, and a new request for the id still reaches the holder.
  holder->send(relay_msg("361001", s, R"("{\"n\":1}")"));
  EXPECT_EQ(next(*controller),
            R"({"type":"relay","sessionId":")" + s + R"(","from":"361001","payload":"{\"n\":1}"})");
  open_session(*controller, "361002", *holder, "361001");
  EXPECT_TRUE(intruder->quiet(50ms));
  // Each try costs the holder a ping: tries are requests, and so rate-limited.
  int refused = 0;
  for (int i = 0; i < 25; ++i) {
    intruder->send(register_msg("361001"));
    const std::string answer = next(*intruder);
    if (answer == error_text("Too many requests; try again later"))
      ++refused;
    else
      EXPECT_EQ(answer, error_text("Peer id is registered by a live connection"));
  }
  EXPECT_GE(refused, 1);
  EXPECT_FALSE(holder->wait_closed(50ms));
  // The refused socket stays open and may register an id of its own.
  intruder->send(register_msg("361003"));
  EXPECT_EQ(next(*intruder), R"({"type":"registered","peerId":"361003"})");
}

TEST_F(SignalServer, AnIdHeldByASocketThatDoesNotAnswerPassesOn) {
  auto holder = peer("362001");
  auto controller = peer("362002");
  const std::string s = open_session(*controller, "362002", *holder, "362001");
  stop_reading(*holder, "362001");
  const auto asked = std::chrono::steady_clock::now();
  auto fresh = std::make_unique<Client>(server_->port(), "127.0.0.2");
  fresh->send(register_msg("362001"));
  // What it sends behind the register waits for the decision.
  fresh->send(lookup_msg("362001"));
  EXPECT_EQ(next(*fresh), R"({"type":"registered","peerId":"362001"})");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);
  EXPECT_EQ(next(*fresh),
            R"({"type":"lookup-result","peerId":"362001","found":true,"online":true})");
  EXPECT_EQ(next(*controller), R"({"type":"session-ended","sessionId":")" + s + R"("})");
  holder->resume_reading();
  EXPECT_TRUE(holder->wait_closed());
  open_session(*controller, "362002", *fresh, "362001");
}

// Lookups share these buckets; one past the rate waits for its turn (hub_rules_test.cpp).
TEST_F(SignalServer, ConnectsAreRateLimitedPerSocketAndAddress) {
  restart({"--request-rate", "1", "--request-burst", "5", "--address-request-rate", "1",
           "--address-request-burst", "8"});
  auto target = peer("363000");
  auto a = peer("363001");
  auto b = peer("363002");
  auto c = std::make_unique<Client>(server_->port(), "127.0.0.2");
  c->send(register_msg("363003"));
  ASSERT_EQ(next_json(*c).value("type", ""), "registered");
  // Sends `n` connects to an unknown id; answers how many were served.
  const auto served = [&](Client& k, const std::string& id, int n) {
    for (int i = 0; i < n; ++i) k.send(connect_msg(id, "363999"));
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      const ojson answer = next_json(k);
      EXPECT_EQ(answer.value("type", ""), "connect-failed") << answer;
      if (answer.value("reason", "") != "Too many requests; try again later") {
        EXPECT_EQ(answer.value("reason", ""), "Peer not found");
        ++ok;
      }
    }
    return ok;
  };
  struct Case {
    const char* what;
    Client* client;
    const char* id;
    int sent, served;
  };
  for (const Case& k : {Case{"a socket's burst", a.get(), "363001", 7, 5},
                        Case{"what the address has left", b.get(), "363002", 5, 3},
                        Case{"another address", c.get(), "363003", 5, 5}}) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(served(*k.client, k.id, k.sent), k.served);
  }
  std::this_thread::sleep_for(1100ms);  // one more for the socket and its address
  EXPECT_EQ(served(*a, "363001", 2), 1);
}

TEST_F(SignalServer, ASocketHoldsABoundedNumberOfSessions) {
  // One requester asking many hosts, and many requesters asking one host: either way the
  // sixteen newest pending sessions stay, and an established one is never displaced. Only data
  // from the peer that was asked establishes a session; the requester's does not.
  for (const bool many_hosts : {true, false}) {
    SCOPED_TRACE(many_hosts ? "one requester, many hosts" : "many requesters, one host");
    const std::string base = many_hosts ? "3640" : "3641";
    const std::string one_id = base + "00";
    auto one = peer(one_id);
    std::vector<std::unique_ptr<Client>> others;
    std::vector<std::string> ids, sessions;
    std::set<std::string> ended_for_one;
    for (int i = 0; i < 20; ++i) {
      ids.push_back(base + std::to_string(10 + i));
      // Each from an address of its own, as requests from one address to one host are bounded.
      others.push_back(peer(ids.back(), "127.0.1." + std::to_string(1 + i)));
      Client& requester = many_hosts ? *one : *others.back();
      requester.send(many_hosts ? connect_msg(one_id, ids.back())
                                : connect_msg(ids.back(), one_id));
      // The requester's answer comes after the ends of any sessions the new one displaced.
      ojson pending;
      while ((pending = next_json(requester)).value("type", "") == "session-ended")
        ended_for_one.insert(pending.value("sessionId", ""));
      ASSERT_EQ(pending.value("type", ""), "connect-pending") << pending;
      sessions.push_back(pending.value("sessionId", ""));
      if (i <= 1) {
        // The first is accepted: the peer asked sends data. In the second only the requester
        // does, which leaves it pending.
        Client& asked = many_hosts ? *others.back() : *one;
        Client& sender = i == 0 ? asked : requester;
        Client& receiver = i == 0 ? requester : asked;
        sender.send(relay_msg(&sender == one.get() ? one_id : ids.back(), sessions[i], "{}"));
        ASSERT_NE(drain(receiver).back().dump().find("relay"), std::string::npos);
      }
    }
    // Sessions 16 to 19 displaced the oldest pending ones, 1 to 4; both sides hear of it.
    const auto ended = [](const ojson& m) {
      return m.value("type", "") == "session-ended" ? m.value("sessionId", "") : "";
    };
    for (const ojson& m : drain(*one))
      if (!ended(m).empty()) ended_for_one.insert(ended(m));
    EXPECT_EQ(ended_for_one, std::set<std::string>(sessions.begin() + 1, sessions.begin() + 5));
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> got;
      for (const ojson& m : drain(*others[i]))
        if (!ended(m).empty()) got.push_back(ended(m));
      EXPECT_EQ(got, i >= 1 && i <= 4 ? std::vector<std::string>{sessions[i]}
                                      : std::vector<std::string>{})
          << i;
    }
    for (int i : {0, 5, 19}) {
      others[i]->send(relay_msg(ids[i], sessions[i], "{}"));
      EXPECT_NE(next(*one).find(R"("type":"relay")"), std::string::npos) << i;
    }
  }
}

TEST_F(SignalServer, RequestsFromOneAddressToOneHostAreBounded) {
  auto requester = peer("365001");
  auto host = peer("365002");
  auto other_host = peer("365003");
  for (int i = 0; i < 5; ++i) open_session(*requester, "365001", *host, "365002");
  requester->send(connect_msg("365001", "365002"));
  EXPECT_EQ(
      next(*requester),
      R"({"type":"connect-failed","peerId":"365002","reason":"Too many requests to this peer; try again later"})");
  EXPECT_TRUE(host->quiet(50ms));
  open_session(*requester, "365001", *other_host, "365003");
}

TEST_F(SignalServer, TheFoundHistoryIsBounded) {
  restart({"--max-known-ids", "2"});
  auto asker = peer("366000");
  for (const char* id : {"366001", "366002", "366003"}) {
    peer(id).reset();
    ASSERT_TRUE(wait_offline(*asker, id));
  }
  struct Case {
    const char* id;
    bool found, online;
  };
  // 366001 is forgotten; 366000 is online, so found although pushed out of the history.
  for (const Case& c : {Case{"366001", false, false}, Case{"366002", true, false},
                        Case{"366003", true, false}, Case{"366000", true, true}}) {
    asker->send(lookup_msg(c.id));
    EXPECT_EQ(next(*asker), std::string(R"({"type":"lookup-result","peerId":")") + c.id +
                                R"(","found":)" + (c.found ? "true" : "false") + R"(,"online":)" +
                                (c.online ? "true" : "false") + "}");
  }
}

TEST_F(SignalServer, ASocketThatDoesNotReadIsClosedOnceAndLoggedOnce) {
  const size_t bound = 1 << 20;
  restart({"--max-queue-bytes", std::to_string(bound), "--max-message-bytes", "65536",
           "--request-rate", "1000000", "--request-burst", "1000000", "--address-request-rate",
           "1000000", "--address-request-burst", "1000000"});
  auto victim = peer("367000");
  stop_reading(*victim, "367000");
  // Answers of about 300 bytes: more than the kernel's buffers and the queue hold.
  const std::string long_id(256, '7');
  for (int i = 0; i < 60'000; ++i) victim->send(lookup_msg(long_id));
  const std::string warning =
      "bytes queued that may not be dropped, the peer is not reading; closing";
  ASSERT_TRUE(server_->wait_for_line(warning, 20s)) << server_->output().substr(0, 2000);
  victim->resume_reading();  // what the kernel held, then the end
  EXPECT_TRUE(victim->wait_closed(10s));
  std::this_thread::sleep_for(200ms);
  const std::string out = server_->output();
  size_t lines = 0;
  for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  const size_t at = out.find(warning);
  const size_t start = out.rfind(": ", at - 2) + 2;
  // The bound, the answer on the wire and the one that passed it.
  EXPECT_LE(std::stoul(out.substr(start, at - start)), bound + 1000);
}

TEST_F(SignalServer, SocketsThatNeverHandshakeDoNotLockTheirAddressOut) {
  std::vector<std::unique_ptr<RawSocket>> silent;
  for (int i = 0; i < 80; ++i) silent.push_back(std::make_unique<RawSocket>(server_->port()));
  std::this_thread::sleep_for(100ms);
  auto c = peer("368001");  // a real client from the same address gets through at once
  auto d = peer("368002");
  // The silent ones are dropped after the handshake time.
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.back()->closed_within(8s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 3s);
  c->send(lookup_msg("368002"));
  EXPECT_EQ(next(*c), R"({"type":"lookup-result","peerId":"368002","found":true,"online":true})");
}

TEST_F(SignalServer, TheOpeningHandshakeIsChecked) {
  restart({"--allow-origin", "https://console.example"});
  struct Case {
    const char* what;
    std::string key, origin;
    const char* status;
  };
  const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::vector<Case> cases = {
      {"no origin", good, "", "HTTP/1.1 101"},
      {"the program's own origin", good, "murvex://localhost", "HTTP/1.1 101"},
      {"an origin the flag allows", good, "https://console.example", "HTTP/1.1 101"},
      {"another origin", good, "https://evil.example", "HTTP/1.1 403"},
      {"the opaque origin", good, "null", "HTTP/1.1 403"},
      {"a key of 15 bytes", "AAAAAAAAAAAAAAAAAAAA", "", "HTTP/1.1 400"},
      {"a key of 17 bytes", "AAAAAAAAAAAAAAAAAAAAAAA=", "", "HTTP/1.1 400"},
      {"a key not in base64", "!!!!!!!!!!!!!!!!!!!!!!==", "", "HTTP/1.1 400"},
      {"a key of any text", "not a key", "", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket s(server_->port());
    s.write(handshake_request(server_->port(), c.key, c.origin));
    const std::string answer = s.read_all(300ms);
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
  }
}

TEST_F(SignalServer, ACloseFrameWithAnUndefinedCodeIsNotEchoed) {
  struct Case {
    uint16_t code;
    bool echoed;
  };
  for (const Case& c :
       {Case{1000, true}, Case{4999, true}, Case{5000, false}, Case{65535, false}}) {
    SCOPED_TRACE(c.code);
    RawSocket s(server_->port());
    s.write(handshake_request(server_->port()));
    const std::string response = s.read_all(300ms);
    ASSERT_EQ(response.substr(0, 12), "HTTP/1.1 101");
    s.write(close_frame(c.code));
    const std::string answer = s.read_all(3s);
    EXPECT_TRUE(s.eof());
    // An echo is an unmasked close frame with the same code.
    const std::string echo{'\x88', '\x02', static_cast<char>(c.code >> 8),
                           static_cast<char>(c.code & 0xff)};
    EXPECT_EQ(answer.find(echo) != std::string::npos, c.echoed) << answer.size() << " bytes";
  }
}

TEST_F(SignalServer, ControlFramesNeverCutIntoALargeRelayedFrame) {
  // The host's socket is raw: it lets relayed frames pile up in the server, then pings while
  // one of them is being written.
  RawSocket host(server_->port());
  host.write(handshake_request(server_->port()));
  ASSERT_EQ(host.read_all(300ms).substr(0, 12), "HTTP/1.1 101");
  host.write(client_frame(0x1, register_msg("335001")));
  auto viewer = peer("335002");
  viewer->send(connect_msg("335002", "335001"));
  const std::string s = next_json(*viewer).value("sessionId", "");
  std::string pending = host.read_all(300ms);  // "registered", "connection-request"
  ASSERT_EQ(server_frames(pending).size(), 2u);

  const size_t kFrames = 12;
  std::vector<std::string> payloads;
  for (size_t i = 0; i < kFrames; ++i) {
    std::string p(1'500'000 + i * 1000, static_cast<char>('a' + i % 26));
    p.front() = p.back() = '"';
    p.replace(1, 3, std::to_string(100 + i));
    payloads.push_back(p);
    viewer->send(relay_msg("335002", s, payloads.back()));
  }
  // A large frame is read in few pieces; the next small message must not wait for bytes that
  // never come. Reading 18 MB takes a while on a loaded machine, a wait that never ends does not.
  viewer->send(lookup_msg("335001"));
  EXPECT_EQ(ojson::parse(next(*viewer, 20s), nullptr, false).value("type", ""), "lookup-result");

  const size_t kPings = 20;
  for (size_t i = 0; i < kPings; ++i) host.write(client_frame(0x9, std::to_string(1000 + i)));
  // A frame that waited long behind a newer one may be dropped as stale; every frame that
  // arrives must be whole, in order, and the newest must arrive.
  const auto relayed = [&](size_t i) {
    return R"({"type":"relay","sessionId":")" + s + R"(","from":"335002","payload":)" +
           payloads[i] + "}";
  };
  std::string bytes;
  size_t next_frame = 0, pongs = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((next_frame < kFrames || pongs < kPings) && std::chrono::steady_clock::now() < until) {
    bytes += host.read_all(100ms);
    for (auto& [head, payload] : server_frames(bytes)) {
      if (head == 0x8a) {
        EXPECT_EQ(payload, std::to_string(1000 + pongs));
        ++pongs;
      } else {
        ASSERT_EQ(head, 0x81u) << "after frame " << next_frame;
        size_t i = next_frame;
        while (i < kFrames && payload != relayed(i)) ++i;
        ASSERT_LT(i, kFrames) << "a frame of " << payload.size()
                              << " bytes that is none of those sent, or out of order, after frame "
                              << next_frame;
        next_frame = i + 1;
      }
    }
  }
  EXPECT_EQ(next_frame, kFrames) << "the newest frame never arrived";
  EXPECT_EQ(pongs, kPings);
  EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes left over";
}

// Refusals: each is answered with "error", leaves the socket open, and touches neither the
// sender's own session nor the session of another pair beside it.
struct Ids {
  std::string beside;  // the session of X (370001) and Y (370002)
  std::string own;     // the offender's (370003) session with P (370004), when registered
};

struct Refusal {
  const char* name;
  bool registered;
  std::function<std::string(const Ids&)> message;
  std::string error;  // the whole error text, or its start when `prefix`
  bool prefix = false;
  bool binary = false;
};

class SignalRefusal : public SignalServer, public testing::WithParamInterface<Refusal> {};

TEST_P(SignalRefusal, AnswersErrorAndChangesNothing) {
  const Refusal& r = GetParam();
  auto x = peer("370001");
  auto y = peer("370002");
  Ids ids;
  ids.beside = open_session(*x, "370001", *y, "370002");
  std::unique_ptr<Client> offender = r.registered ? peer("370003") : client();
  std::unique_ptr<Client> p;
  if (r.registered) {
    p = peer("370004");
    ids.own = open_session(*offender, "370003", *p, "370004");
  }

  offender->send(r.message(ids), r.binary);
  const ojson answer = next_json(*offender);
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"type", "message"})) << answer;
  EXPECT_EQ(answer.value("type", ""), "error");
  const std::string message = answer.value("message", "");
  if (r.prefix) {
    EXPECT_EQ(message.rfind(r.error, 0), 0u) << message;
  } else {
    EXPECT_EQ(message, r.error);
  }

  // The pair beside it still talks, and got nothing in between.
  x->send(relay_msg("370001", ids.beside, R"("{\"n\":1}")"));
  EXPECT_EQ(next(*y), R"({"type":"relay","sessionId":")" + ids.beside +
                          R"(","from":"370001","payload":"{\"n\":1}"})");
  EXPECT_TRUE(x->quiet());
  // The offender's socket is open and its state is as it was.
  if (r.registered) {
    offender->send(relay_msg("370003", ids.own, "{}"));
    EXPECT_EQ(next(*p),
              R"({"type":"relay","sessionId":")" + ids.own + R"(","from":"370003","payload":{}})");
    EXPECT_TRUE(p->quiet(50ms));
  } else {
    offender->send(lookup_msg("370001"));
    EXPECT_EQ(next(*offender), error_text("Not registered"));
    offender->send(register_msg("370003"));
    EXPECT_EQ(next(*offender), R"({"type":"registered","peerId":"370003"})");
  }
}

std::function<std::string(const Ids&)> text(std::string t) {
  return [t](const Ids&) { return t; };
}

const std::string kBadKey = "Missing or invalid key ";

INSTANTIATE_TEST_SUITE_P(
    Every, SignalRefusal,
    testing::Values(
        Refusal{"truncated_json", true, text(R"({"type":"lookup","peerId":)"), "Invalid JSON",
                true},
        Refusal{"not_json", false, text("hello"), "Invalid JSON", true},
        Refusal{"array", true, text(R"([{"type":"lookup","peerId":"370001"}])"),
                "Message is not a JSON object"},
        Refusal{"string", true, text(R"("register")"), "Message is not a JSON object"},
        Refusal{"null", false, text("null"), "Message is not a JSON object"},
        Refusal{"binary_frame", true, text(R"({"type":"lookup","peerId":"370001"})"),
                "Binary messages are not accepted", false, true},
        Refusal{"unknown_type", true, text(R"({"type":"subscribe","peerId":"370001"})"),
                R"(Unknown message type "subscribe")"},
        Refusal{"no_type", true, text(R"({"peerId":"370001"})"), kBadKey + "'type'"},
        Refusal{"type_not_text", true, text(R"({"type":7})"), kBadKey + "'type'"},
        Refusal{"register_without_id", false, text(R"({"type":"register"})"), kBadKey + "'peerId'"},
        Refusal{"register_id_not_text", false, text(R"({"type":"register","peerId":370003})"),
                kBadKey + "'peerId'"},
        Refusal{"register_empty_id", false, text(R"({"type":"register","peerId":""})"),
                kBadKey + "'peerId'"},
        Refusal{"lookup_without_id", true, text(R"({"type":"lookup"})"), kBadKey + "'peerId'"},
        Refusal{"connect_without_to", true, text(R"({"type":"connect","from":"370003"})"),
                kBadKey + "'to'"},
        Refusal{"connect_without_from", true, text(R"({"type":"connect","to":"370001"})"),
                kBadKey + "'from'"},
        Refusal{"relay_without_payload", true,
                [](const Ids& i) {
                  return R"({"type":"relay","from":"370003","sessionId":")" + i.own + R"("})";
                },
                kBadKey + "'payload'"},
        Refusal{"relay_without_session", true,
                text(R"({"type":"relay","from":"370003","payload":"{}"})"),
                kBadKey + "'sessionId'"},
        Refusal{"relay_without_from", true,
                [](const Ids& i) {
                  return R"({"type":"relay","sessionId":")" + i.own + R"(","payload":"{}"})";
                },
                kBadKey + "'from'"},
        Refusal{"disconnect_without_session", true,
                text(R"({"type":"disconnect","from":"370003"})"), kBadKey + "'sessionId'"},
        Refusal{"lookup_before_register", false, text(lookup_msg("370001")), "Not registered"},
        Refusal{"connect_before_register", false, text(connect_msg("370003", "370001")),
                "Not registered"},
        Refusal{"relay_before_register", false,
                [](const Ids& i) { return relay_msg("370001", i.beside, R"("{}")"); },
                "Not registered"},
        Refusal{"disconnect_before_register", false,
                [](const Ids& i) { return disconnect_msg(i.beside, "370001"); }, "Not registered"},
        Refusal{"connect_as_another", true, text(connect_msg("370001", "370002")),
                "'from' does not match the registered peer id"},
        Refusal{"relay_as_a_member_of_another_session", true,
                [](const Ids& i) { return relay_msg("370001", i.beside, R"("{}")"); },
                "'from' does not match the registered peer id"},
        Refusal{"relay_as_the_other_peer_of_own_session", true,
                [](const Ids& i) { return relay_msg("370004", i.own, R"("{}")"); },
                "'from' does not match the registered peer id"},
        Refusal{"disconnect_as_another", true,
                [](const Ids& i) { return disconnect_msg(i.beside, "370001"); },
                "'from' does not match the registered peer id"},
        Refusal{"relay_into_another_session", true,
                [](const Ids& i) { return relay_msg("370003", i.beside, R"("{}")"); },
                "Not a member of this session"},
        Refusal{"disconnect_another_session", true,
                [](const Ids& i) { return disconnect_msg(i.beside, "370003"); },
                "Not a member of this session"},
        Refusal{"relay_into_unknown_session", true,
                text(relay_msg("370003", "00000000000000000000000000000000", R"("{}")")),
                "Not a member of this session"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalServer, ASlowReceiverCostsBoundedMemoryAndSlowsNoOne) {
  restart({"--stats-seconds", "1"}, /*measured_memory=*/true);
  auto sender = peer("380001");
  auto slow = peer("380002");
  auto other = peer("380003");
  const std::string to_slow = open_session(*sender, "380001", *slow, "380002");
  const std::string to_other = open_session(*sender, "380001", *other, "380003");
  slow->pause_reading();

  // Frames of about 700 KB, as a viewer gets them: a data message written as JSON text.
  std::string data;
  for (int i = 0; data.size() < 700'000; ++i) data += std::to_string(i * 37 % 256) + ",";
  data.back() = ']';
  const auto frame = [&](int seq) {
    return R"("{\"type\":\"video-frame\",\"seq\":)" + std::to_string(seq) + R"(,\"data\":[)" +
           data + R"(}")";
  };
  const long baseline_kb = server_->status_kb("VmRSS");
  ASSERT_GT(baseline_kb, 0);
  std::vector<std::string> expected;
  for (int seq = 0; seq < 200; ++seq) {
    sender->send(relay_msg("380001", to_slow, frame(seq)));
    if (seq % 10 == 9) {
      sender->send(relay_msg("380001", to_other, frame(seq)));
      expected.push_back(R"({"type":"relay","sessionId":")" + to_other +
                         R"(","from":"380001","payload":)" + frame(seq) + "}");
    }
  }
  for (const std::string& e : expected) {
    const std::string got = next(*other, 20s);
    EXPECT_TRUE(got == e) << "a frame to the reading peer was lost or changed (" << got.size()
                          << " bytes)";
  }
  const long peak_kb = server_->status_kb("VmHWM");
  // 140 MB went to the slow receiver; a bounded queue (32 MiB by default) keeps well under it.
  EXPECT_LT(peak_kb - baseline_kb, 100 * 1024) << "baseline " << baseline_kb << " kB";
  EXPECT_TRUE(server_->wait_for_line("relayed frames")) << server_->output();

  // Signaling is never dropped: after what was kept of the frames comes the session's end.
  sender->send(disconnect_msg(to_slow, "380001"));
  slow->resume_reading();
  int frames = 0;
  int last_seq = -1;
  std::string m;
  while ((m = next(*slow, 20s)).find("session-ended") == std::string::npos && m != "<no message>") {
    // The answer to stop_reading's lookup comes through once reading resumes.
    if (m.find(R"("type":"lookup-result")") != std::string::npos) continue;
    const size_t at = m.find(R"(\"seq\":)");
    ASSERT_NE(at, std::string::npos) << m.substr(0, 200);
    const int seq = std::stoi(m.substr(at + 8));
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
    ++frames;
  }
  EXPECT_EQ(m, R"({"type":"session-ended","sessionId":")" + to_slow + R"("})");
  EXPECT_LT(frames, 200);
  EXPECT_EQ(last_seq, 199);  // the newest frames are the ones kept

  // The read buffers of the queued frames came back; no more are kept than a stream needs.
  const std::string marker = " spare read buffers";
  std::this_thread::sleep_for(1500ms);
  const std::string out = server_->output();
  const size_t at = out.rfind(marker);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
  EXPECT_LE(std::stoul(out.substr(out.rfind(": ", at) + 2)), 3u) << out.substr(at - 40, 80);
}

// Each host connects just before its viewer, so that taking sockets in turn would put every
// host, the socket that reads the frames, on every other thread. Sessions instead spread over
// all threads, both sockets of one on the same thread, and what is relayed while the sockets
// move arrives whole and in order, both ways.
TEST_F(SignalServer, SessionsSpreadOverTheThreadsAndLoseNothingWhileTheyMove) {
  restart({"--stats-seconds", "1"});
  ASSERT_TRUE(server_->wait_for_line(" threads, "));
  const std::string out = server_->output();
  const size_t open = out.find(" threads, ");
  const int threads = std::stoi(out.substr(out.rfind('(', open) + 1));
  ASSERT_GT(threads, 0);

  struct Pair {
    std::unique_ptr<Client> host, viewer;
    std::string host_id, viewer_id, session;
  };
  std::vector<Pair> pairs(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    Pair& p = pairs[static_cast<size_t>(i)];
    p.host_id = std::to_string(395000 + i);
    p.viewer_id = std::to_string(396000 + i);
    p.host = peer(p.host_id);
    p.viewer = peer(p.viewer_id);
    p.session = open_session(*p.viewer, p.viewer_id, *p.host, p.host_id);
  }
  constexpr int kFrames = 30, kReplies = 10;
  const std::string data(20'000, '5');
  const auto frame = [&](int seq) {
    return R"("{\"seq\":)" + std::to_string(seq) + R"(,\"d\":\")" + data + R"(\"}")";
  };
  const auto relayed = [](const Pair& p, const std::string& from, const std::string& payload) {
    return R"({"type":"relay","sessionId":")" + p.session + R"(","from":")" + from +
           R"(","payload":)" + payload + "}";
  };
  for (int seq = 0; seq < kFrames; ++seq) {
    for (Pair& p : pairs) {
      p.host->send(relay_msg(p.host_id, p.session, frame(seq)));
      if (seq > 0 && seq <= kReplies)
        p.viewer->send(relay_msg(p.viewer_id, p.session, std::to_string(seq)));
    }
  }
  for (const Pair& p : pairs) {
    for (int seq = 0; seq < kFrames; ++seq) {
      const std::string got = next(*p.viewer);
      ASSERT_TRUE(got == relayed(p, p.host_id, frame(seq)))
          << "viewer " << p.viewer_id << ", frame " << seq << ": " << got.substr(0, 120);
    }
    for (int seq = 1; seq <= kReplies; ++seq)
      ASSERT_EQ(next(*p.host), relayed(p, p.viewer_id, std::to_string(seq)));
  }

  // Relays are counted on the thread that writes them: the frames on the viewers' threads, the
  // replies on the hosts'.
  ASSERT_TRUE(server_->wait_for_line("peak queue"));
  std::this_thread::sleep_for(2500ms);  // the figures of the last relays
  std::vector<int> per_thread(static_cast<size_t>(threads));
  const std::string all = server_->output();
  const std::string marker = "stats: thread ";
  for (size_t at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) {
    size_t end = 0;
    const int thread = std::stoi(all.substr(at + marker.size()), &end);
    const size_t count_at = at + marker.size() + end + 2;
    ASSERT_LT(thread, threads);
    per_thread[static_cast<size_t>(thread)] += std::stoi(all.substr(count_at));
  }
  for (int t = 0; t < threads; ++t)
    EXPECT_GE(per_thread[static_cast<size_t>(t)], kFrames)
        << "thread " << t << " carries no session's frames";
}

// Only a video frame has a newer one that replaces it: every other data message reaches a slow
// viewer, in order with the frames kept.
TEST_F(SignalServer, FramesGoneStaleBehindNewerOnesAreDroppedAndNothingElse) {
  auto sender = peer("381001");
  auto viewer = peer("381002");
  const std::string s = open_session(*sender, "381001", *viewer, "381002");
  stop_reading(*viewer, "381002");
  // 40 frames of 500 KB over 2 s: 20 MB, well under the queue's bound, but the viewer takes
  // none of them for the whole time. Between them, data messages of other kinds, some as large
  // as a frame, written both as JSON text and as an object.
  const std::string data(500'000, '7');
  const auto other = [&](int seq) -> std::string {
    switch (seq % 4) {
      case 0:
        return R"("{\"type\":\"clipboard\",\"content\":\"c)" + std::to_string(seq) + R"(\"}")";
      case 1:
        return R"({"type":"file-chunk","n":)" + std::to_string(seq) + R"(,"d":")" + data + R"("})";
      case 2:
        return R"("{\"type\":\"message\",\"text\":\"m)" + std::to_string(seq) + R"(\"}")";
      default:  // a frame's type, but not as its first key: not known to be a frame
        return R"({"seq":)" + std::to_string(seq) + R"(,"type":"video-frame"})";
    }
  };
  std::vector<std::string> others;
  for (int seq = 0; seq < 40; ++seq) {
    sender->send(relay_msg("381001", s,
                           R"("{\"type\":\"video-frame\",\"seq\":)" + std::to_string(seq) +
                               R"(,\"d\":\")" + data + R"(\"}")"));
    if (seq % 3 == 0) {
      others.push_back(other(seq));
      sender->send(relay_msg("381001", s, others.back()));
    }
    std::this_thread::sleep_for(50ms);
  }
  sender->send(disconnect_msg(s, "381001"));
  viewer->resume_reading();
  std::vector<int> seqs;
  std::vector<std::string> got_others;
  const std::string head =
      R"({"type":"relay","sessionId":")" + s + R"(","from":"381001","payload":)";
  std::string m;
  while ((m = next(*viewer, 10s)).find("session-ended") == std::string::npos &&
         m != "<no message>") {
    // The answer to stop_reading's lookup comes through once reading resumes.
    if (m.find(R"("type":"lookup-result")") != std::string::npos) continue;
    ASSERT_EQ(m.substr(0, head.size()), head) << m.substr(0, 200);
    const std::string payload = m.substr(head.size(), m.size() - head.size() - 1);
    if (payload.starts_with(R"("{\"type\":\"video-frame\")")) {
      seqs.push_back(std::stoi(m.substr(m.find(R"(\"seq\":)") + 8)));
    } else {
      got_others.push_back(payload);
    }
  }
  ASSERT_FALSE(seqs.empty());
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(seqs.back(), 39);
  // What the kernel held when the viewer stopped, and the last half second of frames.
  EXPECT_LT(seqs.size(), 35u) << "nothing stale was dropped";
  EXPECT_EQ(got_others.size(), others.size());
  EXPECT_TRUE(got_others == others) << "a data message other than a frame was lost or reordered";
}

TEST_F(SignalServer, LogsEventsButNoPayload) {
  auto a = peer("390001");
  auto b = peer("390002");
  const std::string s = open_session(*a, "390001", *b, "390002");
  a->send(relay_msg("390001", s, R"("{\"text\":\"private-words-7f3a\"}")"));
  next(*b);
  a->send(disconnect_msg(s, "390001"));
  next(*b);
  a->close();
  EXPECT_TRUE(server_->wait_for_line("closed"));
  for (const char* line : {"opened from 127.0.0.1:", R"(registered as "390001")",
                           "started: \"390001\" -> \"390002\"", "ended (disconnect)"})
    EXPECT_TRUE(server_->wait_for_line(line)) << line << "\n" << server_->output();
  EXPECT_EQ(server_->output().find("private-words"), std::string::npos);
}

TEST_F(SignalServer, StopsCleanlyWithClientsConnected) {
  auto a = peer("391001");
  auto b = peer("391002");
  open_session(*a, "391001", *b, "391002");
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_TRUE(a->wait_closed());
  EXPECT_TRUE(b->wait_closed());
  EXPECT_NE(server_->output().find("stopped"), std::string::npos);
}

TEST_F(SignalServer, AnOversizedMessageClosesOnlyItsSocket) {
  restart({"--max-message-bytes", "4096", "--max-queue-bytes", "65536"});
  auto a = peer("392001");
  auto b = peer("392002");
  a->send(relay_msg("392001", "x", "\"" + std::string(5000, 'a') + "\""));
  EXPECT_TRUE(a->wait_closed());
  b->send(lookup_msg("392001"));
  EXPECT_EQ(next_json(*b).value("peerId", ""), "392001");
}

TEST_F(SignalServer, ConnectionsPerAddressAreBounded) {
  restart({"--max-connections-per-ip", "2"});
  auto first = peer("393001");
  auto second = client();
  EXPECT_THROW(Client{server_->port()}, std::exception);
  first->close();
  // The slot frees once the server has seen the close.
  std::unique_ptr<Client> third;
  for (int i = 0; i < 100 && !third; ++i) {
    try {
      third = client();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(third);
  third->send(register_msg("393003"));
  EXPECT_EQ(next(*third), R"({"type":"registered","peerId":"393003"})");
}

TEST_F(SignalServer, ASilentSocketTimesOutAndAnAnsweringOneStays) {
  restart({"--idle-timeout-seconds", "1"});
  auto silent = peer("394001");
  auto alive = peer("394002");
  stop_reading(*silent, "394001");
  EXPECT_TRUE(wait_offline(*alive, "394001"));
  std::this_thread::sleep_for(2500ms);  // several idle periods: pings answered keep it open
  alive->send(lookup_msg("394002"));
  EXPECT_EQ(next(*alive),
            R"({"type":"lookup-result","peerId":"394002","found":true,"online":true})")
      << server_->output();
}

// A frame as a broken client sends it: unmasked.
std::string unmasked_frame(std::string_view payload) {
  std::string f{'\x81', static_cast<char>(payload.size())};
  return f + std::string(payload);
}

// A protocol error ends the connection at once, a silent socket goes within the idle time-out,
// and a closing handshake that the peer cannot finish ends within a short limit of its own.
// Each holds an id, which goes offline with it.
TEST_F(SignalServer, BrokenSocketsEndPromptly) {
  restart({"--idle-timeout-seconds", "4"});
  auto watcher = peer("397001");
  const auto open_raw = [&](const std::string& id) {
    auto s = std::make_unique<RawSocket>(server_->port());
    s->write(handshake_request(server_->port()));
    EXPECT_EQ(s->read_all(300ms).substr(0, 12), "HTTP/1.1 101");
    s->write(client_frame(0x1, register_msg(id)));
    EXPECT_NE(s->read_all(300ms).find("registered"), std::string::npos);
    return s;
  };
  {
    SCOPED_TRACE("an unmasked frame");
    auto broken = open_raw("397002");
    broken->write(unmasked_frame(lookup_msg("397001")));
    EXPECT_TRUE(wait_offline(*watcher, "397002", 1s));
  }
  {
    SCOPED_TRACE("silence");
    auto silent = open_raw("397003");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent->closed_within(1500ms));  // pinged at half the time-out, not closed
    EXPECT_TRUE(silent->closed_within(3700ms));   // 4 s after the last byte, with some room
    EXPECT_LT(std::chrono::steady_clock::now() - since, 5200ms);
  }
  {
    SCOPED_TRACE("a close frame from a peer that reads nothing");
    auto host = open_raw("397004");
    // The watcher's session: frames the raw host never reads fill the socket, so that the echo
    // of its close frame cannot go out.
    const std::string to_host = [&] {
      watcher->send(connect_msg("397001", "397004"));
      return next_json(*watcher).value("sessionId", "");
    }();
    const std::string data(1'000'000, '3');
    for (int i = 0; i < 24; ++i)
      watcher->send(relay_msg("397001", to_host, R"({"type":"file-chunk","d":")" + data + R"("})"));
    std::this_thread::sleep_for(500ms);
    host->write(close_frame(1000));
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_offline(*watcher, "397004", 4s));
    EXPECT_LT(std::chrono::steady_clock::now() - since, 3500ms);
  }
}

// A client that opens and drops connections as fast as it may cannot fill the log: each kind
// of line comes at most once per period, and a summary counts the others.
TEST_F(SignalServer, ConnectionLinesAreThrottled) {
  for (int i = 0; i < 60; ++i) {
    auto c = client();
    c->close(true);
    RawSocket garbage(server_->port());
    garbage.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // not an upgrade: refused
    RawSocket cut(server_->port());
    cut.write("GET / HT");  // the handshake fails when the socket closes
  }
  ASSERT_TRUE(server_->wait_for_line("connections opened", 8s)) << server_->output();
  const std::string out = server_->output();
  const auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  for (const char* line : {" opened from ", " closed", "handshake failed", "refused: "}) {
    EXPECT_GE(count(line), 1u) << line;
    EXPECT_LE(count(line), 3u) << line << "\n" << out.substr(0, 3000);
  }
  const size_t summary = out.find("connections opened");
  const std::string summary_line =
      out.substr(out.rfind('\n', summary) + 1, out.find('\n', summary) - out.rfind('\n', summary));
  const size_t at = summary_line.find(": ", summary_line.find("besides")) + 2;
  EXPECT_GE(std::stoul(summary_line.substr(at)), 50u) << summary_line;
}

// Viewers that read nothing, each within its own queue's bound, cannot together make the
// server hold more than its budget: their superseded frames go first, the newest stays; when
// what is queued may not be dropped, the worst queues are closed instead.
TEST_F(SignalServer, QueuesTogetherHoldABoundedMemory) {
  struct Case {
    const char* kind;
    bool frames;
    int budget_mb;  // 0: the default, 256 MB
    int pairs, frames_each;
    size_t frame_bytes;
  };
  const Case cases[] = {
      // Each viewer within its own queue's bound, 24 of them well past the default budget.
      {"video frames, default budget", true, 0, 24, 6, 7'000'000},
      {"video frames", true, 100, 6, 10, 3'000'000},
      {"file chunks", false, 100, 6, 10, 3'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> flags = {"--stats-seconds", "1"};
    if (c.budget_mb > 0) {
      flags.push_back("--max-total-queue-bytes");
      flags.push_back(std::to_string(c.budget_mb * 1'000'000));
    }
    restart(flags, /*measured_memory=*/true);
    const int budget_mb = c.budget_mb > 0 ? c.budget_mb : 268;  // 256 MiB
    // Each viewer's queue stays within its own bound, and the frame on its wire and its newest,
    // in the read buffers that hold them, within the budget again.
    const int kPairs = c.pairs, kFrames = c.frames_each;
    const std::string data(c.frame_bytes, '9');
    struct Pair {
      std::unique_ptr<Client> host, viewer;
      std::string session;
    };
    std::vector<Pair> pairs(static_cast<size_t>(kPairs));
    for (int i = 0; i < kPairs; ++i) {
      const std::string host_id = std::to_string(399100 + i),
                        viewer_id = std::to_string(399200 + i);
      Pair& p = pairs[static_cast<size_t>(i)];
      p.host = peer(host_id);
      p.viewer = std::make_unique<Client>(server_->port(), "127.0.0.1", 16 << 10);
      p.viewer->send(register_msg(viewer_id));
      next(*p.viewer);
      p.session = open_session(*p.viewer, viewer_id, *p.host, host_id);
      stop_reading(*p.viewer, viewer_id);
    }
    const long baseline_kb = server_->status_kb("VmRSS");
    for (int seq = 0; seq < kFrames; ++seq)
      for (int i = 0; i < kPairs; ++i) {
        const std::string payload =
            c.frames ? R"("{\"type\":\"video-frame\",\"seq\":)" + std::to_string(seq) +
                           R"(,\"d\":\")" + data + R"(\"}")"
                     : R"({"type":"file-chunk","seq":)" + std::to_string(seq) + R"(,"d":")" + data +
                           R"("})";
        pairs[static_cast<size_t>(i)].host->send(
            relay_msg(std::to_string(399100 + i), pairs[static_cast<size_t>(i)].session, payload));
      }
    // 180 MB, or a gigabyte, sent to viewers that take none of it.
    std::this_thread::sleep_for(3s);
    const long peak_kb = server_->status_kb("VmHWM");
    // Besides the budget, each host's read buffer and the frame on its viewer's wire.
    const long bound_kb = std::max<long>(
        2 * budget_mb * 1024, budget_mb * 1024 + kPairs * 2 * long(c.frame_bytes) / 1024);
    EXPECT_LT(peak_kb - baseline_kb, bound_kb) << "baseline " << baseline_kb << " kB";
    int closed = 0;
    for (int i = 0; i < kPairs; ++i) {
      Pair& p = pairs[static_cast<size_t>(i)];
      p.host->send(disconnect_msg(p.session, std::to_string(399100 + i)));
      p.viewer->resume_reading();
      std::vector<int> seqs;
      std::string m;
      while ((m = next(*p.viewer, 2s)).find("session-ended") == std::string::npos &&
             m != "<no message>") {
        if (m.find("lookup-result") != std::string::npos) continue;
        const size_t at = m.find("\"seq\\\":") != std::string::npos ? m.find("\"seq\\\":") + 7
                                                                    : m.find("\"seq\":") + 6;
        seqs.push_back(std::stoi(m.substr(at)));
      }
      if (m == "<no message>") {
        EXPECT_TRUE(p.viewer->wait_closed(1s));
        ++closed;
        continue;
      }
      ASSERT_FALSE(seqs.empty());
      EXPECT_EQ(seqs.back(), kFrames - 1);  // the newest is kept
      if (!c.frames) {
        EXPECT_EQ(seqs.size(), static_cast<size_t>(kFrames));  // nothing dropped
      }
    }
    if (!c.frames) {
      EXPECT_GE(closed, kPairs / 2);
    } else if (c.budget_mb > 0) {
      EXPECT_EQ(closed, 0);
    } else {
      // Their newest frames alone pass the budget: the worst queues go, the others stay.
      EXPECT_LT(closed, kPairs);
    }
    const std::string out = server_->output();
    const size_t held_at = out.rfind(" MB held by queues");
    ASSERT_NE(held_at, std::string::npos);
    EXPECT_LE(std::stod(out.substr(out.rfind("; ", held_at) + 2)), budget_mb);
  }
}

// Sockets that never finish their opening handshake, from many addresses, cannot take every
// descriptor: the soft limit is raised to the hard one, the oldest of all goes past a bound on
// their number, and a real client gets in.
TEST_F(SignalServer, HalfOpenSocketsAreBoundedInAll) {
  struct Case {
    const char* bound;
    std::vector<std::string> flags;
    int per_address;  // from each of 20 addresses, past the bound in all
  };
  for (const Case& c :
       {Case{"by default", {}, 30}, Case{"set by flag", {"--max-handshakes", "100"}, 15}}) {
    SCOPED_TRACE(c.bound);
    server_->stop();
    server_ = std::make_unique<ServerProcess>(c.flags, false, /*open_files=*/256);
    {
      std::istringstream in(server_->limit("Max open files").substr(14));
      std::string soft, hard;
      in >> soft >> hard;
      EXPECT_EQ(soft, hard) << server_->limit("Max open files");
    }
    std::vector<std::unique_ptr<RawSocket>> half_open;
    for (int a = 0; a < 20; ++a)
      for (int i = 0; i < c.per_address; ++i)
        half_open.push_back(
            std::make_unique<RawSocket>(server_->port(), "127.0.1." + std::to_string(a + 1)));
    auto client = peer("398001", "127.0.2.1");
    EXPECT_TRUE(half_open.front()->closed_within(2s));
    EXPECT_FALSE(half_open.back()->closed_within(200ms));
    EXPECT_EQ(server_->output().find("accept failed"), std::string::npos) << server_->output();
  }
}

// Out of descriptors, the server makes room with its oldest half-open socket and keeps
// accepting, and says so once rather than on every try.
TEST_F(SignalServer, KeepsAcceptingWithoutDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own to check memory, and without any left
  // it reports errors that are not there.
  GTEST_SKIP() << "needs a server without sanitizers";
#endif
  server_->stop();
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, false, 64, 64);
  std::vector<std::unique_ptr<RawSocket>> half_open;
  for (int i = 0; i < 100; ++i)
    half_open.push_back(
        std::make_unique<RawSocket>(server_->port(), "127.0.3." + std::to_string(i % 5 + 1)));
  std::this_thread::sleep_for(1s);
  auto c = std::make_unique<Client>(server_->port(), "127.0.2.2");
  c->send(register_msg("398002"));
  EXPECT_EQ(next(*c, 3s), R"({"type":"registered","peerId":"398002"})");
  std::this_thread::sleep_for(1s);
  const std::string out = server_->output();
  size_t lines = 0;
  for (size_t at = out.find("accept failed"); at != std::string::npos;
       at = out.find("accept failed", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u) << out.substr(0, 3000);
}

// Sockets that answer no close frame are still open when the stop's wait ends: the server
// leaves nothing behind them.
TEST_F(SignalServer, StopsCleanlyWithSocketsThatDoNotAnswer) {
  auto a = peer("391101");
  auto b = peer("391102");
  open_session(*a, "391101", *b, "391102");
  stop_reading(*a, "391101");
  stop_reading(*b, "391102");
  RawSocket raw(server_->port());
  raw.write(handshake_request(server_->port()));
  EXPECT_EQ(raw.read_all(300ms).substr(0, 12), "HTTP/1.1 101");
  EXPECT_EQ(server_->stop(), 0) << server_->output();
}

// Whatever a connection is doing when the server is stopped, it goes with the server: nothing
// it holds is left behind (under AddressSanitizer a leak makes the exit status 1).
TEST_F(SignalServer, StopsCleanlyWhateverItsConnectionsAreDoing) {
  struct Case {
    const char* doing;
    std::function<void(std::vector<std::unique_ptr<Client>>&,
                       std::vector<std::unique_ptr<RawSocket>>&)>
        set_up;
  };
  const auto pair = [&](std::vector<std::unique_ptr<Client>>& clients, const std::string& a,
                        const std::string& b) {
    clients.push_back(peer(a));
    clients.push_back(peer(b));
    return open_session(*clients[clients.size() - 2], a, *clients.back(), b);
  };
  const Case cases[] = {
      {"a probe under way",
       [&](auto& clients, auto&) {
         clients.push_back(peer("392001"));
         stop_reading(*clients.back(), "392001");
         clients.push_back(std::make_unique<Client>(server_->port(), "127.0.0.2"));
         clients.back()->send(register_msg("392001"));
         std::this_thread::sleep_for(200ms);
       }},
      {"relayed frames queued for a viewer that does not read",
       [&](auto& clients, auto&) {
         const std::string s = pair(clients, "392101", "392102");
         stop_reading(*clients[1], "392102");
         const std::string frame = R"(")" + std::string(1'000'000, 'f') + R"(")";
         for (int i = 0; i < 12; ++i) clients[0]->send(relay_msg("392101", s, frame));
         std::this_thread::sleep_for(500ms);
       }},
      {"a handshake under way",
       [&](auto&, auto& raw) {
         raw.push_back(std::make_unique<RawSocket>(server_->port()));
         raw.back()->write("GET / HTTP/1.1\r\n");
         std::this_thread::sleep_for(100ms);
       }},
      {"a closing handshake under way",
       [&](auto& clients, auto&) {
         pair(clients, "392301", "392302");
         stop_reading(*clients[1], "392302");
         clients[0]->send(register_msg("392302"));  // the old socket's close waits for an answer
         std::this_thread::sleep_for(200ms);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doing);
    restart({});
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<RawSocket>> raw;
    c.set_up(clients, raw);
    EXPECT_EQ(server_->stop(), 0) << server_->output();
  }
}

TEST(SignalFlags, ABadFlagIsAClearErrorWithExitCodeTwo) {
  struct Case {
    std::vector<std::string> flags;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--listen"}, "needs a value"},
      {{"--listen", "localhost"}, "invalid value 'localhost' for --listen"},
      {{"--listen", "127.0.0.1:70000"}, "for --listen"},
      {{"--max-message-bytes", "lots"}, "for --max-message-bytes"},
      {{"--max-connections-per-ip=0"}, "for --max-connections-per-ip"},
      {{"--idle-timeout-seconds", "-5"}, "for --idle-timeout-seconds"},
      {{"--request-rate", "0"}, "for --request-rate"},
      {{"--address-request-burst", "many"}, "for --address-request-burst"},
      {{"--max-sessions-per-socket=0"}, "for --max-sessions-per-socket"},
      {{"--max-known-ids", "-1"}, "for --max-known-ids"},
      {{"--allow-origin", ""}, "for --allow-origin"},
      {{"--allow-origin", "https://a.example b"}, "for --allow-origin"},
      {{"--max-message-bytes", "1000000", "--max-queue-bytes", "1000"},
       "--max-queue-bytes must be at least --max-message-bytes"},
      {{"--max-total-queue-bytes", "lots"}, "for --max-total-queue-bytes"},
      {{"--max-queue-bytes", "40000000", "--max-total-queue-bytes", "30000000"},
       "--max-total-queue-bytes must be at least --max-queue-bytes"},
      {{"--max-handshakes=0"}, "for --max-handshakes"},
  };
  for (const Case& c : cases) {
    const ExitResult r = run_to_exit(c.flags);
    EXPECT_EQ(r.status, 2) << c.flags.front();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(run_to_exit({"--help"}).status, 0);
}

}  // namespace
}  // namespace murvex::signal::test
