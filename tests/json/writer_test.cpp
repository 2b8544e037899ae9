/*
 * Tests pin the exact text the JSON writer produces. They cover string quoting through both the
 * free quote function and a Writer key and value, and byte arrays through append_bytes and
 * Writer::bytes. They also cover integer and float numbers, and comma placement across nested
 * objects and arrays. Each Writer is built by chained calls and read once through str().
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace murvex::json {
namespace {

TEST(WriterString, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x1a", R"("\u001a")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"say \"hi\"\nthen\\go", R"("say \"hi\"\nthen\\go")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
    Writer w;
    w.begin_object().key(c.in).string(c.in).end_object();
    EXPECT_EQ(w.str(), "{" + c.out + ":" + c.out + "}");
  }
}

TEST(WriterBytes, NumbersSeparatedByCommas) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{0}, "[0]"},
      {{255}, "[255]"},
      {{104, 105}, "[104,105]"},
      {{9, 10, 99, 100, 255, 0}, "[9,10,99,100,255,0]"},
  };
  for (const auto& c : cases) {
    // The target starts non-empty, which shows append_bytes appends to the string rather than
    // replacing it.
    std::string s = "x";
    append_bytes(s, c.in);
    EXPECT_EQ(s, "x" + c.out);
  }
}

TEST(WriterBytes, EveryByteValue) {
  std::vector<uint8_t> all;
  std::string expected = "[";
  // Three passes over 0..255 give 768 numbers; the size check skips the comma only before the
  // first number, since expected starts as a lone bracket.
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 256; ++v) {
      all.push_back(static_cast<uint8_t>(v));
      if (expected.size() > 1) expected += ',';
      expected += std::to_string(v);
    }
  }
  expected += ']';
  Writer w;
  w.bytes(all);
  EXPECT_EQ(w.str(), expected);
}

TEST(WriterNumbers, IntegersAndShortestFloats) {
  struct Case {
    float in;
    std::string out;
  };
  // Whole values keep a trailing .0, values such as 0.1f print in their short form, and NaN or
  // either infinity, which JSON cannot hold, become null.
  const Case floats[] = {
      {1.0f, "1.0"},
      {1.25f, "1.25"},
      {1.5f, "1.5"},
      {2.0f, "2.0"},
      {0.0f, "0.0"},
      {-1.0f, "-1.0"},
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : floats) {
    Writer w;
    w.f32(c.in);
    EXPECT_EQ(w.str(), c.out) << c.in;
  }

  Writer w;
  w.begin_array()
      .uint(0)
      .uint(std::numeric_limits<uint64_t>::max())
      .int_(-5)
      .int_(std::numeric_limits<int32_t>::min())
      .int_(std::numeric_limits<int64_t>::min())
      .end_array();
  // The extremes print exactly, including int64 min, whose magnitude has no positive int64
  // counterpart.
  EXPECT_EQ(w.str(), "[0,18446744073709551615,-5,-2147483648,-9223372036854775808]");
}

TEST(WriterNesting, CommasBetweenValuesAndMembersOnly) {
  Writer w;
  w.begin_object();
  w.key("a").begin_array().uint(1).uint(2).end_array();
  w.key("b").begin_object().end_object();
  // A comma goes between completed values of the current container but never after a key, and an
  // empty container writes none.
  w.key("c").begin_array().begin_object().end_object().begin_object().key("d").null().end_object();
  w.end_array();
  w.key("e").boolean(true);
  w.key("f").begin_array().begin_array().end_array().bytes({}).end_array();
  // raw inserts its text verbatim as one member value, still preceded by its key and followed by
  // the next comma.
  w.key("g").raw(R"({"x":1})");
  w.key("h").boolean(false);
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"a":[1,2],"b":{},"c":[{},{"d":null}],"e":true,"f":[[],[]],"g":{"x":1},"h":false})");
}

}  // namespace
}  // namespace murvex::json
