#include "json/depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace murvex::json {
namespace {

TEST(Depth, CountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    int limit;
    bool deeper;
  } cases[] = {
      {"{}", 0, true},
      {"{}", 1, false},
      {R"({"a":[1,{"b":[]}]})", 3, true},
      {R"({"a":[1,{"b":[]}]})", 4, false},
      {"[[]][[]]", 2, false},  // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},   // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, true},  // an escaped backslash does
      {std::string(100000, '['), 128, true},
      {"not json", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper)
        << c.text.substr(0, 40) << " " << c.limit;
  }
}

}  // namespace
}  // namespace murvex::json
