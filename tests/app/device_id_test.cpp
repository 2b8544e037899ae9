#include "app/device_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace murvex {
namespace {

TEST(DeviceId, WorkedExamples) {
  const struct {
    std::optional<std::string_view> host;
    const char* id;
  } cases[] = {
      {"host1", "223522"},
      {"HOST1", "307455"},  // letter case takes part in the hash
      {std::nullopt, "076140"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_id_for(c.host), c.id) << (c.host ? std::string(*c.host) : "<no name>");
  }
}

TEST(DeviceId, AlwaysSixDigitsWithLeadingZeros) {
  int padded = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = device_id_for("machine-" + std::to_string(i));
    ASSERT_EQ(id.size(), 6u) << id;
    for (char c : id) ASSERT_TRUE(c >= '0' && c <= '9') << id;
    padded += id[0] == '0';
  }
  // About one in ten remainders is below 100000; they must keep their zeros.
  EXPECT_GT(padded, 100);
}

TEST(DeviceId, SameNameSameId) {
  EXPECT_EQ(compute_device_id(), compute_device_id());
  EXPECT_EQ(device_id_for("büro-pc"), device_id_for("büro-pc"));
}

}  // namespace
}  // namespace murvex
