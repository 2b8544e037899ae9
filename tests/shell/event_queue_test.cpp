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

TEST(EventQueue, AFrameAfterATakeIsKept) {
  EventQueue q;
  EXPECT_TRUE(q.push("screen-frame", "1"));
  EXPECT_EQ(q.take().size(), 1u);
  EXPECT_TRUE(q.push("screen-frame", "2"));
  EXPECT_EQ(q.take(), (Events{{"screen-frame", "2"}}));
}

}  // namespace
}  // namespace murvex::shell
