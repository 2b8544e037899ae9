/*
 * Tests EventListeners, which records the handlers a page registers through listen and turns a
 * back-end event into a script that calls each of them, and find_byte_array, which locates a byte
 * array inside a payload's JSON text. listen returns the id that unlisten later needs together
 * with the event name, and clear drops every listener at once. delivery_script returns nothing
 * when no listener matches or the event name cannot be placed in the script as it is. Given the
 * array that find_byte_array found, delivery_script leaves the bytes out of the script and refers
 * to them through a parameter named t.
 */
#include "shell/events.hpp"

#include <gtest/gtest.h>

namespace murvex::shell {
namespace {

// Listen arguments with target kind Any; handler is the page-side callback number that the script
// later passes to R.runCallback.
json::Value listen_args(const char* event, uint64_t handler) {
  return {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}};
}

// The search restarts one character after each hit, so overlapping hits count: count("aaa", "aa")
// is 2.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

TEST(EventListeners, NobodyListeningMeansNoScript) {
  EventListeners l;
  // With no listener at all there is nothing to deliver.
  EXPECT_FALSE(l.delivery_script("screen-frame", "{}"));
  const auto id = l.listen(listen_args("screen-frame", 4));
  ASSERT_TRUE(id);
  // A listener on one event produces no script for another.
  EXPECT_FALSE(l.delivery_script("file-progress", "{}"));
  ASSERT_TRUE(l.unlisten({{"event", "screen-frame"}, {"eventId", id.value()}}));
  // unlisten needs both the event name and the id that listen returned; after it, the event is
  // silent again.
  EXPECT_FALSE(l.delivery_script("screen-frame", "{}"));
}

TEST(EventListeners, ThePayloadIsInlinedOnceForEveryListener) {
  EventListeners l;
  const auto a = l.listen(listen_args("screen-frame", 4));
  const auto b = l.listen(listen_args("screen-frame", 9));
  ASSERT_TRUE(a && b);
  // Two listens on the same event get distinct ids, and both stay registered.
  EXPECT_NE(a.value(), b.value());
  const std::string payload = R"({"width":2,"data":[1,2,3]})";
  const auto script = l.delivery_script("screen-frame", payload);
  ASSERT_TRUE(script);
  // Two listeners, yet the payload text occurs once: the script binds it once to p, and each
  // runCallback passes payload:p.
  EXPECT_EQ(count(*script, payload), 1u);
  // The call carries the handler number, the event name and the listener's id.
  EXPECT_EQ(count(*script, "R.runCallback(4,{event:\"screen-frame\",id:" +
                               std::to_string(a.value()) + ",payload:p})"),
            1u);
  EXPECT_EQ(count(*script, "R.runCallback(9,"), 1u);
}

// Only the compact form is accepted: a single top-level object with nothing after it, the key
// once, no array before it, integers 0 to 255 without leading zeros or spaces, no empty elements.
TEST(FindByteArray, TakesOnlyArraysThePageWritesTheSameWay) {
  const struct {
    const char* payload;
    bool found;
    size_t count;
  } cases[] = {
      {R"({"width":1920,"height":1080,"data":[255,216,0,9,10],"format":"jpeg"})", true, 5},
      {R"({"data":[]})", true, 0},
      {R"({"data":[0]})", true, 1},
      {R"({"width":-3,"data":[1,2],"format":"jpeg","t":12})", true, 2},
      {R"({"width":2})", false, 0},
      {R"({})", false, 0},
      {R"({"data":[1,,2]})", false, 0},
      {R"({"data":[,1]})", false, 0},
      {R"({"data":[1,]})", false, 0},
      {R"({"data":[01]})", false, 0},
      {R"({"data":[1000]})", false, 0},
      {R"({"data":[1, 2]})", false, 0},
      {R"({"data":[-1]})", false, 0},
      {R"({"data":[1.5]})", false, 0},
      {R"({"data":[[1]]})", false, 0},
      {R"({"data":[1])", false, 0},
      {R"({"data":[1]} )", false, 0},
      {R"({"data":[1],"data":[2]})", false, 0},
      {R"({"data":"x"})", false, 0},
      {R"({"format":"a"b","data":[1]})", false, 0},
      {R"({"w":01,"data":[1]})", false, 0},
      {R"({"nested":{"data":[1]}})", false, 0},
      {R"({"list":[1],"data":[1]})", false, 0},
      {R"({"data":[1,2]})"
       "\n",
       false, 0},
      {"", false, 0},
      {"[1,2]", false, 0},
  };
  for (const auto& c : cases) {
    const std::string_view payload = c.payload;
    const auto found = find_byte_array(payload, "data");
    ASSERT_EQ(found.has_value(), c.found) << payload;
    if (!found) continue;
    EXPECT_EQ(found->key, "data");
    EXPECT_EQ(found->count, c.count) << payload;
    // begin and end cover the brackets themselves, and count is the number of elements.
    const auto text = payload.substr(found->begin, found->end - found->begin);
    EXPECT_TRUE(text.starts_with('[') && text.ends_with(']')) << text;
    // begin lies just past the 7 characters of "data": so for {"data":[]} it is 1 + 7 = 8, the
    // '['.
    EXPECT_EQ(payload.find("\"data\":") + 7, found->begin) << payload;
  }
}

TEST(EventListeners, AByteArrayIsLeftToTheArgument) {
  EventListeners l;
  ASSERT_TRUE(l.listen(listen_args("screen-frame", 4)));
  const std::string payload = R"({"width":2,"height":1,"data":[1,22,255],"format":"jpeg"})";
  const auto array = find_byte_array(payload, "data");
  ASSERT_TRUE(array);
  // The array found above is passed by address so its span can be cut out of the payload.
  const auto script = l.delivery_script("screen-frame", payload, &*array);
  ASSERT_TRUE(script);
  // The array's place in the object becomes 0, and lazyArray gets the key, the text parameter t
  // and the element count 3.
  EXPECT_EQ(
      count(*script, R"(R.lazyArray({"width":2,"height":1,"data":0,"format":"jpeg"},"data",t,3))"),
      1u);
  // The byte text itself is not in the script; it reaches the page through t.
  EXPECT_EQ(count(*script, "[1,22,255]"), 0u);
  EXPECT_EQ(count(*script, "R.runCallback(4,{event:\"screen-frame\","), 1u);
}

TEST(EventListeners, ClearForgetsThePage) {
  EventListeners l;
  ASSERT_TRUE(l.listen(listen_args("screen-frame", 1)));
  // clear removes the listener without an unlisten.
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
  // Each bad argument fails, and the error text names the problem; a quote or an empty name is
  // refused, and a negative handler is refused.
  for (const auto& c : cases) {
    const auto r = l.listen(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_NE(r.error().find(c.text_part), std::string::npos) << r.error();
  }
  // unlisten without an eventId fails.
  EXPECT_FALSE(l.unlisten({{"event", "x"}}));
}

TEST(EventListeners, BackEndNamesThatNeedEscapingAreNotDelivered) {
  EventListeners l;
  // A name with quotes could end the script's string literal, so no script is made.
  EXPECT_FALSE(l.delivery_script("a\");alert(1);(\"", "{}"));
}

}  // namespace
}  // namespace murvex::shell
