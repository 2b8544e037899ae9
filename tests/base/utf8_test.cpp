#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace murvex {
namespace {

TEST(Utf8, ValidityAndLossyRepair) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xFF", false, R},
      {"a\xC3", false, "a" + R},                   // cut short at the end
      {"\xC3(", false, R + "("},                   // bad continuation keeps the next byte
      {"\xC0\xAF", false, R + R},                  // overlong: each byte replaced
      {"\xED\xA0\x80", false, R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", false, R},                      // maximal subpart replaced once
      {"\xF0\x9F\x98", false, R},
      {"x\xE2\x82y", false, "x" + R + "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace murvex
