/*
 * Tests a bounded channel of ints by running its sender and receiver coroutines on the runtime's
 * workers while the test thread blocks through run, start and wait. Capacity tests fill the
 * channel, start a send that must stay pending, and then free it with a receive. Closing tests
 * drop the sender or the receiver and expect receive to yield nullopt or send to yield false. A
 * stress test races several senders against a receiver that leaves.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/await.hpp"

namespace murvex::runtime {
namespace {

using IntChannel = Channel<int>;
using testing::run;
using testing::start;
using testing::wait;

// Every send is expected to succeed, so this is used only while the receiver is alive.
asio::awaitable<void> send_all(IntChannel::Sender& tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    const bool sent = co_await tx.send(i);
    EXPECT_TRUE(sent);
  }
}

// Collects values until receive yields an empty optional, which the tests expect only once every
// sender has been dropped.
asio::awaitable<std::vector<int>> drain(IntChannel::Receiver& rx) {
  std::vector<int> got;
  for (;;) {
    auto v = co_await rx.receive();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

std::vector<int> iota(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// A send that must not complete is given this long to show that it does not.
constexpr auto kStillWaiting = std::chrono::milliseconds(100);

TEST(Channel, HundredFitAndTheNextSendWaitsUntilOneIsTaken) {
  auto [tx, rx] = IntChannel::create(workers().get_executor(), 100);
  run(send_all(tx, 0, 100));

  // The 100 values already fill the 100 places, so the send of 100 is started rather than run, and
  // it must still be pending after kStillWaiting.
  auto extra = start(tx.send(100));
  EXPECT_EQ(extra.wait_for(kStillWaiting), std::future_status::timeout);

  EXPECT_EQ(run(rx.receive()), std::optional<int>(0));
  // Taking 0 makes room, so the pending send of 100 completes with true; the drain then reads 1
  // through 100.
  EXPECT_TRUE(wait(std::move(extra)));

  { auto gone = std::move(tx); }
  // The scope just above dropped the only sender, so the drain ends after the queued values.
  auto rest = run(drain(rx));
  ASSERT_EQ(rest.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rest[i], i + 1);
}

class DrainAfterLastSender : public ::testing::TestWithParam<int> {};

TEST_P(DrainAfterLastSender, ReceiverGetsEverythingQueuedThenTheEnd) {
  const int queued = GetParam();
  auto [tx, rx] = IntChannel::create(workers().get_executor(), 100);
  // This copy keeps the channel open after tx is dropped; with queued 3 it adds 3 to 0,1,2, so the
  // drain gives iota(4).
  std::optional<IntChannel::Sender> copy(tx);
  run(send_all(tx, 0, queued));
  // The channel stays open while any copy lives.
  { auto gone = std::move(tx); }
  if (queued < 100) {
    EXPECT_TRUE(run(copy->send(queued)));
    copy.reset();
    EXPECT_EQ(run(drain(rx)), iota(queued + 1));
  } else {
    copy.reset();
    EXPECT_EQ(run(drain(rx)), iota(queued));
  }
  // After the end has been seen, a further receive still yields nullopt.
  EXPECT_EQ(run(rx.receive()), std::nullopt);
}

// 100 leaves no room for the end mark behind the values.
INSTANTIATE_TEST_SUITE_P(Queued, DrainAfterLastSender, ::testing::Values(0, 3, 99, 100));

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = IntChannel::create(workers().get_executor(), 100);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(run(tx.send(1)));
}

TEST(Channel, SendWaitingOnAFullChannelFailsWhenTheReceiverGoes) {
  auto [tx, rx] = IntChannel::create(workers().get_executor(), 100);
  run(send_all(tx, 0, 100));
  // The receiver is held in an optional so that it can be dropped while the send is still waiting.
  std::optional<IntChannel::Receiver> receiver(std::move(rx));
  auto waiting = start(tx.send(100));
  ASSERT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  receiver.reset();
  EXPECT_FALSE(wait(std::move(waiting)));
}

// Takes the sender by value, so each started task holds its own copy, and it returns the number of
// sends accepted before the first refusal.
asio::awaitable<int> send_until_refused(IntChannel::Sender tx) {
  int sent = 0;
  for (;;) {
    const bool ok = co_await tx.send(sent);
    if (!ok) co_return sent;
    ++sent;
  }
}

asio::awaitable<void> receive_then_go(IntChannel::Receiver rx, int count) {
  for (int i = 0; i < count; ++i) co_await rx.receive();
  { auto gone = std::move(rx); }
}

// Senders keep a one-place channel full while the receiver takes a few values and goes: each
// send started as it goes, including one between its steps, ends refused instead of waiting on.
TEST(Channel, SendsRacingTheReceiversEndAllFinish) {
  constexpr int kRounds = 2000;
  constexpr int kSenders = 4;
  for (int round = 0; round < kRounds; ++round) {
    // One place and round % 16 receives move the receiver's exit to different points among the
    // senders' steps.
    auto [tx, rx] = IntChannel::create(workers().get_executor(), 1);
    std::vector<testing::Pending<int>> senders;
    for (int i = 0; i < kSenders; ++i) senders.push_back(start(send_until_refused(tx)));
    run(receive_then_go(std::move(rx), round % 16));
    for (auto& s : senders) {
      ASSERT_EQ(s.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "a send still waits after the receiver went, round " << round;
    }
  }
}

TEST(Channel, UnbufferedSendCompletesOnlyWithAReceive) {
  // With capacity 0 nothing is queued, so the send waits until a receive takes its value.
  auto [tx, rx] = IntChannel::create(workers().get_executor(), 0);
  auto sent = start(tx.send(7));
  EXPECT_EQ(sent.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_EQ(run(rx.receive()), std::optional<int>(7));
  EXPECT_TRUE(wait(std::move(sent)));
}

}  // namespace
}  // namespace murvex::runtime
