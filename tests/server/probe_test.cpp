// The server in this process, on threads the test drives, for what depends on which thread runs
// first: a probe's timer lives on the connection's first thread while the socket may have moved
// to another, so a timer that fired as a pong arrived has its answer still on the way. The real
// binary cannot be made to hold a thread back at that moment; here a thread is held on purpose.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/options.hpp"
#include "server/server.hpp"
#include "server/signal_support.hpp"

namespace murvex::signal::test {
namespace {

namespace net = boost::asio;

// The contexts' pending work goes with them before the server, as in main().
class Context : public net::io_context {
 public:
  Context() : net::io_context(1) {}
  void abandon() { shutdown(); }
};

// Two threads; the first also accepts, so sockets alternate between them in the order they open.
class InProcessServer {
 public:
  InProcessServer() {
    log_ = std::make_shared<spdlog::logger>(
        "murvex-signal", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    Options o;
    o.host = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<Server>(contexts_, o, log_);
    port_ = server_->listen().port();
    server_->start();
    for (auto* c : contexts_) {
      idle_.push_back(net::make_work_guard(*c));
      threads_.emplace_back([c] { c->run(); });
    }
  }

  ~InProcessServer() {
    server_->stop();
    for (int i = 0; i < 100 && server_->connections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto* c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    idle_.clear();
    first_.abandon();
    second_.abandon();
    server_.reset();
  }

  uint16_t port() const { return port_; }
  std::string log() {
    log_->flush();
    return lines_.str();
  }

  // A handler on the first thread that keeps it busy until released, as a long one would. It
  // runs after what the thread has queued before it.
  class Hold {
   public:
    explicit Hold(net::io_context& c) {
      net::post(c, [holding = holding_, wait = release_.get_future().share()] {
        holding->set_value();
        wait.wait();
      });
    }
    ~Hold() { release(); }
    void wait_held() { held_.wait(); }
    void release() {
      if (!released_) release_.set_value();
      released_ = true;
    }

   private:
    std::shared_ptr<std::promise<void>> holding_ = std::make_shared<std::promise<void>>();
    std::promise<void> release_;
    std::future<void> held_ = holding_->get_future();
    bool released_ = false;
  };
  std::unique_ptr<Hold> hold_first() { return std::make_unique<Hold>(first_); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> log_;
  Context first_, second_;
  std::vector<net::io_context*> contexts_{&first_, &second_};
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> idle_;
  std::vector<std::thread> threads_;
};

// A peer whose socket is raw, so that it answers each ping when the test says.
class HandPeer {
 public:
  explicit HandPeer(uint16_t port) : s_(port) {
    s_.write(handshake_request(port));
    const std::string answer = s_.read_all(std::chrono::milliseconds(300));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 101") << answer;
  }
  void send(const std::string& text) { s_.write(client_frame(0x1, text)); }
  void pong() { s_.write(client_frame(0xA, "")); }
  // The next frame's opcode and payload; opcode 0 when none comes within `timeout`.
  std::pair<unsigned, std::string> next(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (frames_.empty())
        for (auto& f : server_frames(bytes_)) frames_.push_back(std::move(f));
      if (!frames_.empty()) {
        auto f = std::move(frames_.front());
        frames_.erase(frames_.begin());
        return {f.first & 0x0f, std::move(f.second)};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || s_.eof()) return {0, ""};
      bytes_ += s_.read_some(left);
    }
  }
  std::string next_text() {
    auto [opcode, payload] = next();
    return opcode == 0x1 ? payload : "<opcode " + std::to_string(opcode) + ">";
  }

 private:
  RawSocket s_;
  std::string bytes_;
  std::vector<std::pair<unsigned, std::string>> frames_;
};

std::unique_ptr<Client> registered(uint16_t port, const std::string& id) {
  auto c = std::make_unique<Client>(port);
  c->send(register_msg(id));
  EXPECT_EQ(next(*c), R"({"type":"registered","peerId":")" + id + R"("})");
  return c;
}

const std::string kLive =
    R"({"type":"error","message":"Peer id is registered by a live connection"})";

// A pong that comes as the probe timer fires answers that probe, and that probe only: a second
// try for the id, made at once, waits for its own ping's answer, which comes.
TEST(Probe, APongAsTheTimerFiresAnswersOnlyItsOwnProbe) {
  InProcessServer server;
  const uint16_t port = server.port();
  // Sockets open one after the other: first thread, second, first, second, first.
  HandPeer holder(port);
  holder.send(register_msg("371001"));
  ASSERT_EQ(holder.next_text(), R"({"type":"registered","peerId":"371001"})");
  auto viewer = registered(port, "371002");
  auto busy_host = registered(port, "371003");
  auto intruder = std::make_unique<Client>(port, "127.0.0.2");
  auto busy_viewer = registered(port, "371004");
  // A session on the first thread, so that the holder's is placed on the second, where its
  // viewer is; its socket moves there after its next message, its timers stay on the first.
  open_session(*busy_viewer, "371004", *busy_host, "371003");
  viewer->send(connect_msg("371002", "371001"));
  const std::string s = next_json(*viewer).value("sessionId", "");
  ASSERT_EQ(parsed(holder.next_text()).value("type", ""), "connection-request");
  const auto relayed = [&](const std::string& payload) {
    return R"({"type":"relay","sessionId":")" + s + R"(","from":"371001","payload":)" + payload +
           "}";
  };
  holder.send(relay_msg("371001", s, "1"));
  ASSERT_EQ(next(*viewer), relayed("1"));

  // The first thread is held from before the probe to after its time: the timer's expiry is
  // not seen yet, and the holder's socket is served by the second thread.
  auto before = server.hold_first();
  before->wait_held();
  holder.send(relay_msg("371001", s, "2"));
  ASSERT_EQ(next(*viewer, 2s), relayed("2")) << "the holder's socket did not move";

  // Two tries for the id from another address; the second is read once the first is answered.
  intruder->send(register_msg("371001"));
  intruder->send(register_msg("371001"));
  ASSERT_EQ(holder.next().first, 0x9u);
  const auto pinged = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(pinged + 2100ms);
  // The thread comes free long enough to see the timer fired, and is held again before it runs
  // the timer's handler: as when a long handler was queued ahead of it. The pong comes now.
  auto after = server.hold_first();
  before->release();
  after->wait_held();
  holder.pong();
  EXPECT_EQ(next(*intruder), kLive);
  // The second try pings again; the fired timer's handler runs before that ping's answer.
  ASSERT_EQ(holder.next().first, 0x9u);
  after->release();
  std::this_thread::sleep_for(300ms);
  holder.pong();
  EXPECT_EQ(next(*intruder), kLive) << server.log();
  // The id is the holder's still, and its session goes on.
  holder.send(relay_msg("371001", s, "3"));
  EXPECT_EQ(next(*viewer), relayed("3"));
  viewer->send(lookup_msg("371001"));
  EXPECT_EQ(next(*viewer),
            R"({"type":"lookup-result","peerId":"371001","found":true,"online":true})");
}

}  // namespace
}  // namespace murvex::signal::test
