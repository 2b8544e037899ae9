#include "shell/events.hpp"

#include <gtest/gtest.h>

namespace murvex::shell {
namespace {

json::Value listen_args(const char* event, uint64_t handler) {
  return {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}};
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

TEST(EventListeners, NobodyListeningMeansNoScript) {
  EventListeners l;
  EXPECT_FALSE(l.delivery_script("screen-frame", "{}"));
  const auto id = l.listen(listen_args("screen-frame", 4));
  ASSERT_TRUE(id);
  EXPECT_FALSE(l.delivery_script("file-progress", "{}"));
  ASSERT_TRUE(l.unlisten({{"event", "screen-frame"}, {"eventId", id.value()}}));
  EXPECT_FALSE(l.delivery_script("screen-frame", "{}"));
}

TEST(EventListeners, ThePayloadIsInlinedOnceForEveryListener) {
  EventListeners l;
  const auto a = l.listen(listen_args("screen-frame", 4));
  const auto b = l.listen(listen_args("screen-frame", 9));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value(), b.value());
  const std::string payload = R"({"width":2,"data":[1,2,3]})";
  const auto script = l.delivery_script("screen-frame", payload);
  ASSERT_TRUE(script);
  EXPECT_EQ(count(*script, payload), 1u);
  EXPECT_EQ(count(*script, "R.runCallback(4,{event:\"screen-frame\",id:" +
                               std::to_string(a.value()) + ",payload:p})"),
            1u);
  EXPECT_EQ(count(*script, "R.runCallback(9,"), 1u);
}

TEST(EventListeners, ClearForgetsThePage) {
  EventListeners l;
  ASSERT_TRUE(l.listen(listen_args("screen-frame", 1)));
  l.clear();
  EXPECT_FALSE(l.delivery_script("screen-frame", "{}"));
}

TEST(EventListeners, BadArgumentsAreRejectedClearly) {
  EventListeners l;
  const struct {
    json::Value args;
    const char* text_part;
  } cases[] = {
      {json::Value::object(), "missing required key event"},
      {{{"event", "x"}}, "missing required key handler"},
      {{{"event", 5}, {"handler", 1}}, "invalid args `event`"},
      {{{"event", "a\"b"}, {"handler", 1}}, "invalid event name"},
      {{{"event", ""}, {"handler", 1}}, "invalid event name"},
      {{{"event", "x"}, {"handler", -1}}, "invalid args `handler`"},
  };
  for (const auto& c : cases) {
    const auto r = l.listen(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_NE(r.error().find(c.text_part), std::string::npos) << r.error();
  }
  EXPECT_FALSE(l.unlisten({{"event", "x"}}));
}

TEST(EventListeners, BackEndNamesThatNeedEscapingAreNotDelivered) {
  EventListeners l;
  EXPECT_FALSE(l.delivery_script("a\");alert(1);(\"", "{}"));
}

}  // namespace
}  // namespace murvex::shell
