/*
 * Tests drive the peer connection functions through a PeerSlot. Connecting stores a sender in the
 * slot and starts a network task, which encodes each queued message, logs its encoded size under
 * the peer ID and passes it to the slot's encoded sink. Sending with no connection succeeds
 * silently, and reconnecting replaces the slot's sender. A sender copied out of the slot keeps its
 * own channel alive after a disconnect or a replacement. The network task is also run directly on
 * a filled channel, ending once its sender is gone and the queue is empty.
 */
#include "network/peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/await.hpp"
#include "support/null_app.hpp"
#include "support/wire.hpp"

namespace murvex::network {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::NullApp;
using testing::run;
using testing::start;
using testing::wait;

// Counts exact matches, so a test can require a line once even when the task's lines interleave
// with others in any order.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The debug line written per message; the byte count is the encoded size, 11 for Ping or Pong and
// 22 for RefreshRequest.
std::string sending(size_t bytes, const std::string& peer) {
  return "debug murvex::network: Sending " + std::to_string(bytes) + " bytes to peer " + peer;
}

// Each test gets a fresh log capture, an empty slot and a NullApp; the helpers block through run
// until each asynchronous operation finishes.
class PeerLink : public ::testing::Test {
 protected:
  LogCapture log;
  PeerSlot slot;
  std::shared_ptr<AppHandle> app = std::make_shared<NullApp>();

  void connect(const std::string& id) { run(connect_to_peer(slot, app, id)); }
  void disconnect() { run(disconnect_peer(slot)); }
  Result<void> send(ProtocolMessage m) { return run(send_to_peer(slot, std::move(m))); }
};

// With an empty slot no sender exists, so sends report success without queuing, and a repeated
// disconnect is harmless; the empty log shows nothing was sent or logged.
TEST_F(PeerLink, WithoutAConnectionSendingSucceedsAndDoesNothing) {
  EXPECT_FALSE(current_sender(slot).has_value());
  EXPECT_TRUE(send(RefreshRequest{}).ok());
  EXPECT_TRUE(send(FileChunk{"f", 0, Bytes(10, 1)}).ok());
  disconnect();
  disconnect();
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(PeerLink, RefreshRequestIsLoggedWithItsEncodedSize) {
  connect("p1");
  ASSERT_TRUE(send(RefreshRequest{}).ok());
  ASSERT_TRUE(send(Ping{}).ok());
  disconnect();
  // Waits for four lines because the task writes from its own thread, so reading the log at once
  // could miss the sending lines.
  auto lines = log.lines_when_count(4);
  // The task logs on its own thread; the disconnect line may come before or after.
  EXPECT_EQ(lines.front(), "info murvex::network: Connecting to peer: p1");
  EXPECT_EQ(count(lines, sending(22, "p1")), 1u);
  EXPECT_EQ(count(lines, sending(11, "p1")), 1u);
  EXPECT_EQ(count(lines, "info murvex::network: Disconnecting from peer: p1"), 1u);
  // Messages of one sender keep their order.
  EXPECT_LT(std::find(lines.begin(), lines.end(), sending(22, "p1")),
            std::find(lines.begin(), lines.end(), sending(11, "p1")));
  // The slot is cleared by the disconnect even while the task may still be draining.
  EXPECT_FALSE(current_sender(slot).has_value());
}

TEST_F(PeerLink, TheSinkSeesEachEncodedMessageUnderItsPeer) {
  testing::WireLog wire;
  // The sink is set before connecting; after the p2 connection replaces p1, the message already
  // queued for p1 still reaches the sink under p1.
  slot.encoded_sink = wire.sink();
  connect("p1");
  ASSERT_TRUE(send(Input{MouseMove{10, -5}}).ok());
  connect("p2");
  ASSERT_TRUE(send(RefreshRequest{}).ok());
  disconnect();
  auto got = wire.when_count(2);
  // Each connection's task has its own copy of the sink.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.peer < b.peer; });
  EXPECT_THAT(got,
              ElementsAre(testing::WireMessage{"p1", R"({"Input":{"MouseMove":{"x":10,"y":-5}}})"},
                          testing::WireMessage{"p2", R"("RefreshRequest")"}));
}

// An empty ID is not rejected; the connect line just ends after the colon and space.
TEST_F(PeerLink, EmptyPeerIdIsLoggedAsIs) {
  connect("");
  EXPECT_THAT(log.lines(), ElementsAre("info murvex::network: Connecting to peer: "));
}

TEST_F(PeerLink, ConnectingTwiceKeepsTheSecondConnection) {
  connect("twice");
  auto first = current_sender(slot);
  connect("twice");
  ASSERT_TRUE(send(Ping{}).ok());
  // Three lines: two connect lines and the Ping sent on the second connection.
  auto lines = log.lines_when_count(3);
  EXPECT_EQ(count(lines, "info murvex::network: Connecting to peer: twice"), 2u);
  EXPECT_EQ(count(lines, sending(11, "twice")), 1u);
  // Each connection has a channel of its own.
  ASSERT_TRUE(first && slot.connection);
  auto second = current_sender(slot);
  // Dropping the first sender must not stop the second; the Pong logs 11 bytes like the Ping,
  // giving two such lines.
  first.reset();
  ASSERT_TRUE(run(send_on(*second, Pong{})).ok());
  EXPECT_EQ(count(log.lines_when_count(4), sending(11, "twice")), 2u);
}

// A sender taken before the connection went keeps its channel, and that channel's task goes on
// under the old peer ID until the last sender is gone and the queue is drained.
enum class Leave { Disconnect, Replace };

// Runs once for each way the slot can let go of the connection, named by the lambda below.
class OldChannel : public PeerLink, public ::testing::WithParamInterface<Leave> {};

TEST_P(OldChannel, IsDrainedUnderTheOldPeerId) {
  // Longer than a string's inline buffer, so each copy of the ID is a heap allocation.
  const std::string old = "old-peer-0123456789abcdef";
  connect(old);
  auto held = current_sender(slot);
  ASSERT_TRUE(held);
  // Five 22-byte RefreshRequests are queued on the held sender before the slot lets go of it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(send_on(*held, RefreshRequest{})).ok());
  if (GetParam() == Leave::Disconnect) {
    disconnect();
  } else {
    connect("new");
  }
  // These Pings still log under the old ID; the Pong after them goes through the slot, which after
  // a disconnect has no sender, so it is dropped without a line.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(send_on(*held, Ping{})).ok());
  ASSERT_TRUE(send(Pong{}).ok());
  held.reset();

  // Disconnect gives connect, five requests, disconnect and three Pings, which is 10 lines;
  // Replace gives connect old, five, connect new, three Pings and the Pong to new, which is 11.
  const size_t expected_lines = GetParam() == Leave::Disconnect ? 10 : 11;
  auto lines = log.lines_when_count(expected_lines);
  EXPECT_EQ(lines.size(), expected_lines);
  EXPECT_EQ(count(lines, sending(22, old)), 5u);
  EXPECT_EQ(count(lines, sending(11, old)), 3u);
  if (GetParam() == Leave::Disconnect) {
    EXPECT_EQ(count(lines, "info murvex::network: Disconnecting from peer: " + old), 1u);
  } else {
    EXPECT_EQ(count(lines, "info murvex::network: Connecting to peer: new"), 1u);
    EXPECT_EQ(count(lines, sending(11, "new")), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Leaving, OldChannel, ::testing::Values(Leave::Disconnect, Leave::Replace),
                         [](const auto& info) {
                           return info.param == Leave::Disconnect ? "Disconnect" : "Replace";
                         });

TEST(NetworkTask, TakesAFullChannelInOrderAndEndsWhenDrained) {
  LogCapture log;
  // The channel is filled to capacity before any task runs, then its only sender is dropped, so
  // the task must take every queued message in order and then return.
  auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), kChannelCapacity);
  for (uint64_t i = 0; i < kChannelCapacity; ++i) {
    ASSERT_TRUE(run(send_on(tx, FileChunk{"c", i, Bytes(static_cast<size_t>(i), 7)})).ok());
  }
  { auto gone = std::move(tx); }
  EncodedSink none;
  // The task gets a default-constructed sink, and wait blocks until the task has ended.
  wait(start(network_task("full", std::move(rx), std::move(none))));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), kChannelCapacity);
  for (uint64_t i = 0; i < kChannelCapacity; ++i) {
    // Chunk i carries i bytes, so neighbouring lines differ in size and a reordered line would not
    // match.
    const auto size = encode_message(FileChunk{"c", i, Bytes(static_cast<size_t>(i), 7)});
    EXPECT_EQ(lines[i], sending(size.value().size(), "full"));
  }
}

TEST(NetworkTask, DebugLinesAreHiddenAtTheDefaultLevel) {
  // nullopt keeps the default log level, at which the debug sending lines are not recorded.
  LogCapture log(std::nullopt);
  auto [tx, rx] = MessageChannel::create(runtime::workers().get_executor(), kChannelCapacity);
  EncodedSink none;
  auto task = start(network_task("quiet", std::move(rx), std::move(none)));
  ASSERT_TRUE(run(send_on(tx, RefreshRequest{})).ok());
  { auto gone = std::move(tx); }
  // The sender is dropped first so the task can end after the queued request; the log is checked
  // only once the task has finished.
  wait(std::move(task));
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace murvex::network
