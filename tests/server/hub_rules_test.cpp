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

using ojson = nlohmann::ordered_json;
using murvex::json::quote;
using Steady = std::chrono::steady_clock;

const std::string kTooMany = "Too many requests; try again later";

std::string next(Client& c, std::chrono::milliseconds timeout = 5s) {
  return c.recv(timeout).value_or("<no message>");
}

ojson parsed(const std::string& text) {
  const ojson j = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? ojson::object() : j;
}

ojson next_json(Client& c) { return parsed(next(c)); }

std::string lookup_result(const std::string& id, bool found, bool online) {
  return R"({"type":"lookup-result","peerId":)" + quote(id) + R"(,"found":)" +
         (found ? "true" : "false") + R"(,"online":)" + (online ? "true" : "false") + "}";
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

  // A session that `asker` asks `asked` for; answers its id.
  std::string session(Client& asker, const std::string& asker_id, Client& asked,
                      const std::string& asked_id) {
    asker.send(connect_msg(asker_id, asked_id));
    const ojson pending = next_json(asker);
    const ojson request = next_json(asked);
    EXPECT_EQ(pending.value("type", ""), "connect-pending") << pending;
    EXPECT_EQ(request.value("type", ""), "connection-request") << request;
    return pending.value("sessionId", "");
  }

  std::unique_ptr<ServerProcess> server_;
};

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

}  // namespace
}  // namespace murvex::signal::test
