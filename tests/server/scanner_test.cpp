// The routing scanner against what a JSON reader makes of the same text.

#include "server/scanner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace murvex::signal {
namespace {

using State = StringKey::State;

// One accepted case: the text given to scan_message and what the Scanned result must hold after
// it; from_state stays absent unless a case sets it, and only non_string_routing_value does.
struct Accepted {
  const char* name;
  std::string text;
  std::string type;
  std::string peer_id;  // "" when absent
  const char* payload;  // raw slice expected, nullptr when absent
  State from_state = State::absent;
};

class ScannerAccepts : public testing::TestWithParam<Accepted> {};

// Each case is scanned into a fresh Scanned, then the decoded routing values, the state of "from"
// and the payload's raw slice are compared, spaces included.
TEST_P(ScannerAccepts, ReadsTheRoutingKeysAndKeepsThePayloadRaw) {
  const Accepted& c = GetParam();
  Scanned s;
  const ScanResult r = scan_message(c.text, s);
  // ASSERT so that a refusal prints the scanner's error and the field checks after it are skipped.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(s.type.text, c.type);
  EXPECT_EQ(s.peer_id.text, c.peer_id);
  EXPECT_EQ(s.from.state, c.from_state);
  // A null payload pointer means the key must be absent, which is an empty optional rather than an
  // empty slice.
  if (c.payload == nullptr) {
    EXPECT_FALSE(s.payload.has_value());
  } else {
    ASSERT_TRUE(s.payload.has_value());
    EXPECT_EQ(*s.payload, c.payload);
  }
  // Whatever the scanner accepts is JSON to a full reader too.
  EXPECT_TRUE(nlohmann::json::accept(c.text));
}

// The lambda turns each case's name into its test name, so names must be unique and made only of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Messages, ScannerAccepts,
    testing::Values(
        Accepted{"plain", R"({"type":"register","peerId":"123456"})", "register", "123456",
                 nullptr},
        Accepted{"white_space", " \t\r\n{ \"type\" : \"lookup\" ,\n\"peerId\":\"1\" } \n", "lookup",
                 "1", nullptr},
        Accepted{"escaped_key_and_value",
                 R"({"ty\u0070e":"a\"b\\c\/d\n","peerId":"\u00e9\ud83d\ude00"})", "a\"b\\c/d\n",
                 "\xC3\xA9\xF0\x9F\x98\x80", nullptr},
        Accepted{"last_duplicate_wins", R"({"type":"x","type":"relay","peerId":"a","peerId":"b"})",
                 "relay", "b", nullptr},
        Accepted{"text_payload",
                 R"({"type":"relay","payload":"{\"type\":\"video-frame\",\"data\":[1,2]}"})",
                 "relay", "", R"("{\"type\":\"video-frame\",\"data\":[1,2]}")"},
        Accepted{
            "object_payload_kept_with_its_spaces",
            R"({"type":"relay","payload":{ "a" : [1, -2.5e+3, true, false, null, {"}":"]"}] } })",
            "relay", "", R"({ "a" : [1, -2.5e+3, true, false, null, {"}":"]"}] })"},
        Accepted{"scalar_payloads", R"({"payload":-0.0E-0,"type":"relay"})", "relay", "",
                 "-0.0E-0"},
        Accepted{"unknown_keys_skipped",
                 R"({"info":{"userAgent":"x","nested":[[[]],{}]},"type":"register"})", "register",
                 "", nullptr},
        Accepted{"non_string_routing_value", R"({"type":"connect","from":17})", "connect", "",
                 nullptr, State::other},
        Accepted{"empty_object", "{}", "", "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused case; error holds only a fragment, matched with find, so the scanner's full message
// may carry more detail around it.
struct Refused {
  const char* name;
  std::string text;
  const char* error;  // a part of the error text
};

class ScannerRefuses : public testing::TestWithParam<Refused> {};

// Only the refusal and its reason are checked; what the Scanned holds after a failed scan is not.
TEST_P(ScannerRefuses, WithAReason) {
  const Refused& c = GetParam();
  Scanned s;
  const ScanResult r = scan_message(c.text, s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
}

// The nul_outside_string case builds its text with an explicit length of 13 so the trailing NUL
// byte is kept; a plain literal would end the string before it, and the case would then be
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Messages, ScannerRefuses,
    testing::Values(
        Refused{"empty", "", "empty message"}, Refused{"blank", " \n", "empty message"},
        Refused{"array", "[1,2]", "not a JSON object"},
        Refused{"string", R"("register")", "not a JSON object"},
        Refused{"number", "42", "not a JSON object"},
        Refused{"unterminated_object", R"({"type":"lookup")", "Invalid JSON"},
        Refused{"trailing_comma", R"({"type":"lookup",})", "Invalid JSON"},
        Refused{"two_values", R"({"type":"a"} {})", "after the object"},
        Refused{"single_quotes", R"({'type':'a'})", "Invalid JSON"},
        Refused{"raw_control_char", "{\"type\":\"a\tb\"}", "control character"},
        Refused{"bad_escape", R"({"type":"\x41"})", "invalid escape"},
        Refused{"short_unicode_escape", R"({"type":"\u12"})", "\\u escape"},
        Refused{"lone_surrogate_in_routing_value", R"({"peerId":"\udc00"})", "lone surrogate"},
        Refused{"leading_zero", R"({"payload":01})", "Invalid JSON"},
        Refused{"bare_minus", R"({"payload":-})", "invalid number"},
        Refused{"dot_without_digits", R"({"payload":1.})", "invalid number"},
        Refused{"exponent_without_digits", R"({"payload":1e+})", "invalid number"},
        Refused{"bad_literal", R"({"payload":tru})", "invalid literal"},
        Refused{"unclosed_nesting", R"({"payload":[[[{"a":[1]}]]})", "Invalid JSON"},
        Refused{"mismatched_bracket", R"({"payload":[1}})", "closing bracket"},
        Refused{"missing_colon", R"({"type" "a"})", "expected ':'"},
        Refused{"nul_outside_string", std::string("{\"type\":\"a\"}\0", 13), "after the object"}),
    [](const auto& info) { return std::string(info.param.name); });

// A scanner that recursed once per bracket would run out of stack at a million levels, so passing
// here shows the nesting is tracked without recursion.
TEST(Scanner, DeepNestingCostsNoStack) {
  const size_t depth = 1'000'000;
  std::string text =
      R"({"type":"relay","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Scanned s;
  ASSERT_TRUE(scan_message(text, s).ok);
  // The payload slice is exactly the brackets: depth openers plus depth closers, so 2,000,000
  // bytes.
  EXPECT_EQ(s.payload->size(), 2 * depth);
  // Dropping the closing brace and one ']' leaves an array and the object unclosed, and that text
  // must be refused.
  text.pop_back();
  text.pop_back();
  EXPECT_FALSE(scan_message(text, s).ok);
}

TEST(Scanner, StringsCrossingEveryWordBoundary) {
  // The word-at-a-time string scan must stop on a quote, backslash or control byte wherever
  // it falls.
  for (size_t pad = 0; pad < 20; ++pad) {
    for (const char* tail : {"\\\"", "\\\\", "\\n", "\\u0041"}) {
      const std::string value = std::string(pad, 'x') + tail + std::string(pad, 'y');
      const std::string text = R"({"peerId":")" + value + R"("})";
      Scanned s;
      ASSERT_TRUE(scan_message(text, s).ok) << text;
      // The expected text comes from nlohmann parsing the same message, so each escape is decoded
      // the same way a full reader decodes it.
      EXPECT_EQ(s.peer_id.text, nlohmann::json::parse(text)["peerId"].get<std::string>());
    }
    // A raw 0x01 inside a string is a control character and must be refused at every offset, not
    // only where the scan checks a whole word.
    const std::string bad = R"({"peerId":")" + std::string(pad, 'x') + "\x01" + R"("})";
    Scanned s;
    EXPECT_FALSE(scan_message(bad, s).ok) << pad;
  }
}

}  // namespace
}  // namespace murvex::signal
