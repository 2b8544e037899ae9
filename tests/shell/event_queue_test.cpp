#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

namespace murvex::shell {
namespace {

using Events = std::vector<EventQueue::Event>;

TEST(EventQueue, NewestFrameWinsAndOtherEventsKeepTheirOrder) {
  const EventQueue::Event f1{"screen-frame", "1"}, f2{"screen-frame", "2"}, f3{"screen-frame", "3"},
      a{"file-progress", "a"}, b{"file-progress", "b"}, e{"screen-capture-error", "e"};
  const struct {
    const char* name;
    Events pushed;
    Events taken;
  } cases[] = {
      {"frames only", {f1, f2, f3}, {f3}},
      {"others are never dropped", {a, a, b}, {a, a, b}},
      {"the newest frame comes after what came before it", {f1, a, f2, b}, {a, f2, b}},
      {"a frame after other events", {a, e, f1}, {a, e, f1}},
      {"prefix of the name is no frame",
       {{"screen-frames", "x"}, {"screen-frames", "y"}},
       {{"screen-frames", "x"}, {"screen-frames", "y"}}},
  };
  for (const auto& c : cases) {
    EventQueue q;
    for (size_t i = 0; i < c.pushed.size(); ++i) {
      // Only the first push of a batch asks for a drain.
      EXPECT_EQ(q.push(c.pushed[i].name, c.pushed[i].payload_json), i == 0) << c.name;
    }
    EXPECT_EQ(q.size(), c.taken.size()) << c.name;
    EXPECT_EQ(q.take(), c.taken) << c.name;
    EXPECT_EQ(q.size(), 0u) << c.name;
  }
}

TEST(EventQueue, AFrameAfterTheRunningOneFinishedIsKept) {
  EventQueue q;
  EXPECT_TRUE(q.push("screen-frame", "1"));
  EXPECT_EQ(q.take().size(), 1u);
  EXPECT_FALSE(q.frame_done());  // nothing waits
  EXPECT_TRUE(q.push("screen-frame", "2"));
  EXPECT_EQ(q.take(), (Events{{"screen-frame", "2"}}));
}

// With one frame allowed in the page: while it runs the next one waits and the newest wins;
// other events never wait for it, neither before nor after it.
TEST(EventQueue, OneFrameAtATimeInThePage) {
  const EventQueue::Event f1{"screen-frame", "1"}, f2{"screen-frame", "2"}, f3{"screen-frame", "3"},
      a{"file-progress", "a"}, b{"file-progress", "b"};
  const struct {
    const char* name;
    Events pushed;                   // while f1 runs in the page
    std::vector<bool> asks_to_take;  // per push
    Events taken_while_running;
    bool done_asks_to_take;
    Events taken_after_done;
    uint64_t replaced;
  } cases[] = {
      {"frames wait, the newest wins", {f2, f3}, {false, false}, {}, true, {f3}, 1},
      {"other events still go", {a, b}, {true, false}, {a, b}, false, {}, 0},
      {"events after a waiting frame go before it",
       {a, f2, b},
       {true, false, false},
       {a, b},
       true,
       {f2},
       0},
      {"an event behind a waiting frame asks for a take",
       {f2, a, f3},
       {false, true, false},
       {a},
       true,
       {f3},
       1},
  };
  for (const auto& c : cases) {
    EventQueue q(1);
    ASSERT_TRUE(q.push(f1.name, f1.payload_json));
    ASSERT_EQ(q.take(), Events{f1});
    EXPECT_EQ(q.counts().frames_running, 1u) << c.name;
    for (size_t i = 0; i < c.pushed.size(); ++i) {
      EXPECT_EQ(q.push(c.pushed[i].name, c.pushed[i].payload_json), c.asks_to_take[i])
          << c.name << " push " << i;
    }
    EXPECT_EQ(q.take(), c.taken_while_running) << c.name;
    EXPECT_EQ(q.take(), Events{}) << c.name << ": nothing more goes while f1 runs";
    EXPECT_EQ(q.frame_done(), c.done_asks_to_take) << c.name;
    EXPECT_EQ(q.take(), c.taken_after_done) << c.name;
    EXPECT_EQ(q.counts().replaced, c.replaced) << c.name;
    EXPECT_EQ(q.counts().waiting, 0u) << c.name;
  }
}

// By default a second frame goes while the first runs, never a third; the one that waits is
// always the newest, and each finished frame lets one more go.
TEST(EventQueue, TwoFramesInThePageNeverThree) {
  const auto frame = [](int i) { return EventQueue::Event{"screen-frame", std::to_string(i)}; };
  EventQueue q;
  EXPECT_TRUE(q.push(frame(1)));
  EXPECT_EQ(q.take(), Events{frame(1)});
  EXPECT_TRUE(q.push(frame(2)));
  EXPECT_EQ(q.take(), Events{frame(2)});
  EXPECT_EQ(q.counts().frames_running, 2u);
  for (int i = 3; i <= 6; ++i) EXPECT_FALSE(q.push(frame(i))) << i;
  EXPECT_EQ(q.take(), Events{});
  EXPECT_EQ(q.counts().waiting, 1u);
  EXPECT_EQ(q.counts().replaced, 3u);
  EXPECT_TRUE(q.push("file-progress", "a")) << "what follows a waiting frame does not wait";
  EXPECT_EQ(q.take(), (Events{{"file-progress", "a"}}));
  EXPECT_EQ(q.counts().waiting, 1u);
  EXPECT_TRUE(q.frame_done());
  EXPECT_EQ(q.take(), (Events{frame(6)}));
  EXPECT_EQ(q.counts().frames_running, 2u);
  EXPECT_FALSE(q.push(frame(7)));
  EXPECT_EQ(q.take(), Events{});
  EXPECT_TRUE(q.frame_done());
  EXPECT_FALSE(q.frame_done());  // a take is already asked for
  EXPECT_EQ(q.take(), Events{frame(7)});
  EXPECT_EQ(q.counts().frames_running, 1u);
  EXPECT_FALSE(q.frame_done());
  EXPECT_EQ(q.counts().frames_running, 0u);
  EXPECT_FALSE(q.frame_done()) << "a stray end changes nothing";
  EXPECT_EQ(q.counts().frames_running, 0u);
}

TEST(EventQueue, OnlyOneTakeIsAskedForUntilItRuns) {
  EventQueue q;
  EXPECT_TRUE(q.push("file-progress", "a"));
  EXPECT_FALSE(q.push("screen-frame", "1"));
  EXPECT_EQ(q.take().size(), 2u);
  // The frame runs; its end asks for no take while one is already pending.
  EXPECT_TRUE(q.push("file-progress", "b"));
  EXPECT_FALSE(q.frame_done());
  EXPECT_EQ(q.take(), (Events{{"file-progress", "b"}}));
}

}  // namespace
}  // namespace murvex::shell
