// What the hub decides, as clients meet it: which sessions a host keeps, how requests past the
// rate are answered, and who gets an id that a socket holds. The real binary on loopback; other
// loopback addresses stand for other machines.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "server/signal_support.hpp"

namespace murvex::signal::test {
namespace {

using murvex::json::quote;
using Steady = std::chrono::steady_clock;

const std::string kTooMany = "Too many requests; try again later";

std::vector<ojson> drain(Client& c) {
  std::vector<ojson> all;
  while (auto text = c.recv(300ms)) all.push_back(parsed(*text));
  return all;
}

std::string lookup_result(const std::string& id, bool found, bool online) {
  return R"({"type":"lookup-result","peerId":)" + quote(id) + R"(,"found":)" +
         (found ? "true" : "false") + R"(,"online":)" + (online ? "true" : "false") + "}";
}

std::string relayed(const std::string& session, const std::string& from,
                    const std::string& payload) {
  return R"({"type":"relay","sessionId":")" + session + R"(","from":")" + from + R"(","payload":)" +
         payload + "}";
}

std::string ended(const std::string& session) {
  return R"({"type":"session-ended","sessionId":")" + session + R"("})";
}

class HubRules : public testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
  }

  void start(std::vector<std::string> flags = {}) {
    if (server_) server_->stop();
    server_ = std::make_unique<ServerProcess>(std::move(flags));
  }

  std::unique_ptr<Client> client(const std::string& source = "127.0.0.1") {
    return std::make_unique<Client>(server_->port(), source);
  }

  std::unique_ptr<Client> peer(const std::string& id, const std::string& source = "127.0.0.1") {
    auto c = client(source);
    c->send(register_msg(id));
    EXPECT_EQ(next(*c), R"({"type":"registered","peerId":)" + quote(id) + "}");
    return c;
  }

  std::unique_ptr<ServerProcess> server_;
};

// A stranger opens sessions to a host as fast as the server lets it and relays into each: none
// of them is accepted, so none holds one of the host's slots, and a real controller from
// another machine gets through and stays connected.
TEST_F(HubRules, AStrangerCannotPinAHostsSessions) {
  start({"--max-sessions-per-socket", "2"});
  auto host = peer("410000");
  auto stranger = peer("410001", "127.0.0.3");
  // Connects until the server refuses one, relaying once into each session it gets.
  const auto attack = [&](int at_most) {
    int opened = 0;
    for (int i = 0; i < at_most; ++i) {
      stranger->send(connect_msg("410001", "410000"));
      ojson answer = next_json(*stranger);
      while (answer.value("type", "") == "session-ended") answer = next_json(*stranger);
      if (answer.value("type", "") != "connect-pending") {
        EXPECT_EQ(answer.value("reason", ""), "Too many requests to this peer; try again later")
            << answer;
        break;
      }
      stranger->send(relay_msg("410001", answer.value("sessionId", ""), R"("{\"n\":0}")"));
      ++opened;
    }
    return opened;
  };
  ASSERT_EQ(attack(2), 2);  // both of the host's slots

  auto controller = peer("410002", "127.0.0.2");
  controller->send(connect_msg("410002", "410000"));
  const ojson pending = next_json(*controller);
  ASSERT_EQ(pending.value("type", ""), "connect-pending") << pending;
  const std::string s = pending.value("sessionId", "");
  // The host accepts: its first frame goes out.
  host->send(relay_msg("410000", s, R"("{\"n\":1}")"));
  EXPECT_EQ(next(*controller), relayed(s, "410000", R"("{\"n\":1}")"));

  EXPECT_GE(attack(20), 1);  // the rest of the stranger's allowance
  for (const ojson& m : drain(*controller)) EXPECT_NE(m.value("type", ""), "session-ended") << m;
  host->send(relay_msg("410000", s, R"("{\"n\":2}")"));
  EXPECT_EQ(next(*controller), relayed(s, "410000", R"("{\"n\":2}")"));
  controller->send(relay_msg("410002", s, "{}"));
  bool reached_host = false;
  for (const ojson& m : drain(*host)) {
    EXPECT_NE(m.dump(), parsed(ended(s)).dump());
    reached_host = reached_host || m.dump() == parsed(relayed(s, "410002", "{}")).dump();
  }
  EXPECT_TRUE(reached_host);
  // Another controller still finds a slot: the stranger's sessions give way.
  auto second = peer("410003", "127.0.0.4");
  second->send(connect_msg("410003", "410000"));
  EXPECT_EQ(next_json(*second).value("type", ""), "connect-pending");
}

// A connect past any of the request limits gets the answer a connect waits for, at once, and
// the host hears nothing of it.
TEST_F(HubRules, AConnectPastALimitFailsAtOnceWithItsReason) {
  struct Case {
    const char* limit;
    std::vector<std::string> flags;
    bool neighbour_spends;  // another socket of the same address uses up the allowance
  };
  const std::vector<Case> cases = {
      {"per socket", {"--request-rate", "1", "--request-burst", "2"}, false},
      {"per address", {"--address-request-rate", "1", "--address-request-burst", "2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    start(c.flags);
    auto host = peer("420000");
    auto controller = peer("420001");
    auto neighbour = peer("420002");
    Client& spender = c.neighbour_spends ? *neighbour : *controller;
    for (const char* id : {"420000", "429999"}) {
      spender.send(lookup_msg(id));
      EXPECT_EQ(next_json(spender).value("type", ""), "lookup-result");
    }
    const auto asked = Steady::now();
    controller->send(connect_msg("420001", "420000"));
    EXPECT_EQ(next(*controller, 1s),
              R"({"type":"connect-failed","peerId":"420000","reason":)" + quote(kTooMany) + "}");
    EXPECT_LT(Steady::now() - asked, 1s);
    EXPECT_TRUE(host->quiet(100ms));
    // Once the rate allows, a connect goes through as ever.
    std::this_thread::sleep_for(1100ms);
    controller->send(connect_msg("420001", "420000"));
    EXPECT_EQ(next_json(*controller).value("type", ""), "connect-pending");
    EXPECT_EQ(next_json(*host).value("type", ""), "connection-request");
  }
}

// A lookup past the rate waits for its turn and is then answered truly, within the 5 s a client
// waits; one answer serves every lookup of an id that waits. A flood is refused past what can
// be answered in time, so it holds nothing more.
TEST_F(HubRules, ALookupPastTheRateIsAnsweredTrulyInTime) {
  start({"--request-rate", "1", "--request-burst", "2"});
  auto host = peer("430001");
  peer("430002").reset();  // registered, then gone
  auto asker = peer("430000");
  // The burst, spent on an unknown id; by then the server has seen 430002 close.
  for (int i = 0; i < 2; ++i) {
    asker->send(lookup_msg("439999"));
    EXPECT_EQ(next(*asker), lookup_result("439999", false, false));
  }
  struct Case {
    const char* id;
    bool found, online;
  };
  const std::vector<Case> cases = {
      {"430001", true, true}, {"430002", true, false}, {"439998", false, false}};
  const auto asked = Steady::now();
  for (const Case& c : cases) asker->send(lookup_msg(c.id));
  asker->send(lookup_msg("430001"));  // again, while the first waits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(next(*asker), lookup_result(c.id, c.found, c.online));
    EXPECT_LT(Steady::now() - asked, 5s);
  }
  EXPECT_TRUE(asker->quiet(1500ms));  // nothing more: the second lookup had its answer

  // A flood: every lookup is answered once, either truly in time or refused at once.
  std::this_thread::sleep_for(2s);  // the burst again
  const auto flooded = Steady::now();
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) asker->send(lookup_msg(std::to_string(431000 + i)));
  int results = 0, refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    const ojson answer = next_json(*asker);
    if (answer.value("type", "") == "lookup-result") {
      ++results;
      EXPECT_LT(Steady::now() - flooded, 5s);
      EXPECT_EQ(answer.dump(),
                parsed(lookup_result(answer.value("peerId", ""), false, false)).dump());
    } else {
      EXPECT_EQ(answer.dump(),
                parsed(R"({"type":"error","message":)" + quote(kTooMany) + "}").dump());
      ++refused;
    }
  }
  // Two of the burst and one a second for four seconds.
  EXPECT_GE(results, 5);
  EXPECT_LE(results, 7);
  EXPECT_EQ(results + refused, kFlood);
  EXPECT_TRUE(asker->quiet(500ms));
}

// A socket that holds an id keeps it while it answers the server's ping, whichever address
// asks for it; one that does not answer within 2 s loses it, with its sessions.
TEST_F(HubRules, AnIdStaysWithAHolderThatAnswersWhateverTheAddress) {
  start();
  struct Case {
    const char* what;
    const char* source;
    const char* holder_id;
    const char* controller_id;
  };
  for (const Case& c : {Case{"the holder's own address", "127.0.0.1", "440001", "440002"},
                        Case{"another address", "127.0.0.2", "440011", "440012"}}) {
    SCOPED_TRACE(c.what);
    auto holder = peer(c.holder_id);
    auto controller = peer(c.controller_id, "127.0.0.5");
    const std::string s = open_session(*controller, c.controller_id, *holder, c.holder_id);
    auto other = client(c.source);
    other->send(register_msg(c.holder_id));
    EXPECT_EQ(next(*other),
              R"({"type":"error","message":"Peer id is registered by a live connection"})");
    EXPECT_FALSE(holder->wait_closed(100ms));
    holder->send(relay_msg(c.holder_id, s, "1"));
    EXPECT_EQ(next(*controller), relayed(s, c.holder_id, "1"));

    // The holder stops answering: a lookup's answer is the last it reads.
    holder->pause_reading();
    holder->send(lookup_msg(c.holder_id));
    holder->recv(500ms);
    const auto asked = Steady::now();
    other->send(register_msg(c.holder_id));
    EXPECT_EQ(next(*other), R"({"type":"registered","peerId":)" + quote(c.holder_id) + "}");
    EXPECT_GE(Steady::now() - asked, 1900ms);
    EXPECT_EQ(next(*controller), ended(s));
    holder->resume_reading();
    EXPECT_TRUE(holder->wait_closed());
    open_session(*controller, c.controller_id, *other, c.holder_id);
  }
}

}  // namespace
}  // namespace murvex::signal::test
