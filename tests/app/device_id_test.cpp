#include "app/device_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/host_name.hpp"

namespace murvex {
namespace {

TEST(DeviceId, WorkedExamples) {
  const struct {
    std::optional<std::string> host;
    const char* id;
  } cases[] = {
      {"host1", "223522"},
      {"HOST1", "307455"},  // letter case takes part in the hash
      {std::nullopt, "076140"},
      {"host1.example.com", "223522"},  // the domain is not part of the name
      {"host1.", "223522"},
      {"host1.a.b", "223522"},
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
  EXPECT_EQ(device_id_for(platform::host_name()), device_id_for(platform::host_name()));
  EXPECT_EQ(device_id_for("büro-pc"), device_id_for("büro-pc"));
}

}  // namespace
}  // namespace murvex
