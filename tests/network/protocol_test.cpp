/*
 * Tests fix the wire form of each protocol message. to_json must give exact JSON with the
 * alternative's name as the outer key, or a bare string for a message without fields. The block
 * from encode_message must decode back to that same text through the support decoder. Exact byte
 * checks show short texts stored as a four-byte length, a token and the literal text, and a large
 * repetitive chunk must shrink below half its JSON size. read_key_modifiers is tested on array and
 * object input, with each rejection's message pinned.
 */
#include "network/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/wire.hpp"

namespace murvex::network {
namespace {

// One alternative per case: its test name, the message and the exact JSON both encodings must
// yield.
struct EncodingCase {
  const char* name;
  ProtocolMessage message;
  std::string json;
};

std::vector<EncodingCase> encoding_cases() {
  // Fields go ctrl, alt, shift, meta, so only shift is set, matching the expected JSON.
  KeyModifiers shift{false, false, true, false};
  // Cases reach edge values: zero and int32 extremes, button 255, an empty data array, an absent
  // mime type written as null, and key text where quote, newline and backslash are escaped but
  // slash and UTF-8 are not.
  return {
      {"ScreenFrame", ScreenFrame{1920, 1080, FrameFormat::Vp8, {0, 9, 255}, 1234567890123, true},
       R"({"ScreenFrame":{"width":1920,"height":1080,"format":"Vp8","data":[0,9,255],)"
       R"("timestamp":1234567890123,"is_keyframe":true}})"},
      {"MouseMove", Input{MouseMove{10, -5}}, R"({"Input":{"MouseMove":{"x":10,"y":-5}}})"},
      {"MouseButton", Input{MouseButton{255, false}},
       R"({"Input":{"MouseButton":{"button":255,"pressed":false}}})"},
      {"MouseScrollZero", Input{MouseScroll{0, 0}},
       R"({"Input":{"MouseScroll":{"delta_x":0,"delta_y":0}}})"},
      {"MouseScrollExtremes",
       Input{MouseScroll{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}},
       R"({"Input":{"MouseScroll":{"delta_x":-2147483648,"delta_y":2147483647}}})"},
      {"Key", Input{Key{"a", "KeyA", true, shift}},
       R"({"Input":{"Key":{"key":"a","code":"KeyA","pressed":true,)"
       R"("modifiers":{"ctrl":false,"alt":false,"shift":true,"meta":false}}}})"},
      {"KeyEscapes",
       Input{Key{"\"\n\xc3\xa9", "/\\", false, KeyModifiers{true, true, false, true}}},
       "{\"Input\":{\"Key\":{\"key\":\"\\\"\\n\xc3\xa9\",\"code\":\"/\\\\\",\"pressed\":false,"
       "\"modifiers\":{\"ctrl\":true,\"alt\":true,\"shift\":false,\"meta\":true}}}}"},
      {"Clipboard", Clipboard{ClipboardContentType::Text, {104, 105}},
       R"({"Clipboard":{"content_type":"Text","data":[104,105]}})"},
      {"ClipboardEmpty", Clipboard{ClipboardContentType::Files, {}},
       R"({"Clipboard":{"content_type":"Files","data":[]}})"},
      {"FileChunk", FileChunk{"f1", 65536, {1, 2, 3}},
       R"({"FileChunk":{"id":"f1","offset":65536,"data":[1,2,3]}})"},
      {"FileStart", FileStart{"f1", "a.txt", 12, std::nullopt},
       R"({"FileStart":{"id":"f1","name":"a.txt","size":12,"mime_type":null}})"},
      {"FileStartWithMime", FileStart{"f1", "a.txt", 0, "text/plain"},
       R"({"FileStart":{"id":"f1","name":"a.txt","size":0,"mime_type":"text/plain"}})"},
      {"FileEnd", FileEnd{"f7", "000000000000000c"},
       R"({"FileEnd":{"id":"f7","checksum":"000000000000000c"}})"},
      {"RefreshRequest", RefreshRequest{}, R"("RefreshRequest")"},
      {"Ping", Ping{}, R"("Ping")"},
      {"Pong", Pong{}, R"("Pong")"},
  };
}

// Each case from encoding_cases becomes its own named test.
class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, JsonText) {
  auto json = to_json(GetParam().message);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json.value(), GetParam().json);
}

// The decoder undoes encode_message, so matching the same JSON ties the binary block to to_json.
TEST_P(Encoding, BlockDecodesToTheJsonText) {
  auto encoded = encode_message(GetParam().message);
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  EXPECT_EQ(testing::decode_message(encoded.value()), GetParam().json);
}

// Test names come from each case's name field, so names must be unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Alternatives, Encoding, ::testing::ValuesIn(encoding_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExactCase {
  ProtocolMessage message;
  Bytes bytes;
};

// Builds an expected block by appending the text's bytes after the given header bytes.
Bytes with_prefix(Bytes head, const std::string& text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// The first four bytes hold the text length in little-endian order: 6 for "Ping" with its quotes
// and 16 for "RefreshRequest". One or two token bytes follow, then the raw text.
TEST(EncodeMessage, ShortTextsAreOneLiteralRun) {
  const ExactCase cases[] = {
      {Ping{}, with_prefix({0x06, 0, 0, 0, 0x60}, "\"Ping\"")},
      {Pong{}, with_prefix({0x06, 0, 0, 0, 0x60}, "\"Pong\"")},
      {RefreshRequest{}, with_prefix({0x10, 0, 0, 0, 0xF0, 0x01}, "\"RefreshRequest\"")},
  };
  for (const auto& c : cases) {
    auto encoded = encode_message(c.message);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(encoded.value(), c.bytes);
  }
  // Sizes add up as 4 + 1 + 6 = 11 and 4 + 2 + 16 = 22, the figures the peer tests expect in their
  // log lines.
  EXPECT_EQ(encode_message(Ping{}).value().size(), 11u);
  EXPECT_EQ(encode_message(RefreshRequest{}).value().size(), 22u);
}

TEST(EncodeMessage, LargeChunkCompressesAndDecodes) {
  // Mostly zero data with every seventh byte set repeats heavily, so the block must come under
  // half the JSON text while still decoding to it exactly.
  FileChunk chunk{"big", 0, Bytes(65536, 0)};
  for (size_t i = 0; i < chunk.data.size(); i += 7) chunk.data[i] = static_cast<uint8_t>(i);
  auto json = to_json(chunk).value();
  auto encoded = encode_message(chunk).value();
  EXPECT_LT(encoded.size(), json.size() / 2);
  EXPECT_EQ(testing::decode_message(encoded), json);
}

// When expected is empty the case must fail, and error holds the exact message.
struct ModifiersCase {
  const char* input;
  std::optional<KeyModifiers> expected;
  const char* error;
};

// The array form reads by position as ctrl, alt, shift, meta; the object form reads by name in any
// order and ignores unknown keys.
TEST(ReadKeyModifiers, AcceptsBothFormsAndWordsEveryRejection) {
  const KeyModifiers ctrl_meta{true, false, false, true};
  // Elements are read before the length is judged: a non-boolean element fails first, a short
  // array reports its length, and a fifth element fails on length without its type being checked.
  // Objects report the first missing field in ctrl, alt, shift, meta order.
  const ModifiersCase cases[] = {
      {R"([true,false,false,true])", ctrl_meta, ""},
      {R"({"meta":true,"shift":false,"alt":false,"ctrl":true,"extra":1})", ctrl_meta, ""},
      {R"([false,true,true,false])", KeyModifiers{false, true, true, false}, ""},
      {R"([])", std::nullopt, "invalid length 0, expected struct KeyModifiers with 4 elements"},
      {R"([true,true,true])", std::nullopt,
       "invalid length 3, expected struct KeyModifiers with 4 elements"},
      {R"([true,true,true,true,true])", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      // The fifth element is not looked at.
      {R"([true,true,true,true,"x"])", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      {R"([true,1,true,true])", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      // A wrong element before the array runs short is reported as such.
      {R"([null])", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({})", std::nullopt, "missing field `ctrl`"},
      {R"({"ctrl":true,"alt":true,"meta":true})", std::nullopt, "missing field `shift`"},
      {R"({"alt":"x"})", std::nullopt, R"(invalid type: string "x", expected a boolean)"},
      {R"({"ctrl":true,"alt":false,"shift":false,"meta":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {R"("ctrl")", std::nullopt, R"(invalid type: string "ctrl", expected struct KeyModifiers)"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct KeyModifiers"},
      {R"(4)", std::nullopt, "invalid type: integer `4`, expected struct KeyModifiers"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct KeyModifiers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The input is parsed first, so the reader works on a JSON value rather than text.
    auto r = read_key_modifiers(json::Value::parse(c.input));
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace murvex::network
