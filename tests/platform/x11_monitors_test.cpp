/*
 * Checks the X11 monitor lister against one Xvfb shared by every test here. It covers layouts of
 * xrandr logical monitors set up before each case and deleted after it, ids that repeat across
 * calls, the scale factor read from Xft.dpi in RESOURCE_MANAGER, and failure when DISPLAY is unset
 * or names no server. TestDisplay supplies the atoms that the expected monitors are looked up by.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/x11/monitors.hpp"
#include "support/xvfb.hpp"
#include "x11_test_util.hpp"

namespace murvex::platform::x11 {
namespace {

// Tests must leave this server as they found it. MonitorLayout deletes its monitors and
// MonitorScale clears the resources.
murvex::testing::Xvfb xvfb("1920x1080x24");

struct Logical {
  std::string name;  // "*" first for the primary one
  int x, y, width, height;
  std::string output;  // "screen" replaces the automatic monitor, "none" adds one
};

struct Expected {
  std::string name;
  int32_t x, y;
  uint32_t width, height;
  bool primary;
};

struct LayoutCase {
  const char* label;
  std::vector<Logical> monitors;
  std::vector<Expected> expected;
};

class MonitorLayout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    for (const Logical& m : GetParam().monitors) {
      // xrandr's width/mm x height/mm+x+y form. A 1280x1080 monitor at 0,0 becomes
      // "1280/320x1080/270+0+0". The millimetres do not set the scale, which is still expected to
      // be 1.0.
      const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) +
                                   "x" + std::to_string(m.height) + "/" +
                                   std::to_string(m.height / 4) + "+" + std::to_string(m.x) + "+" +
                                   std::to_string(m.y);
      const std::string command =
          "xrandr --setmonitor '" + m.name + "' " + geometry + " " + m.output + " >/dev/null";
      // std::system gives 0 only when the xrandr command succeeds.
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
  void TearDown() override {
    for (const Logical& m : GetParam().monitors) {
      // delmonitor takes the bare name, so the primary marker is stripped. Its result is not
      // checked.
      const std::string name = m.name[0] == '*' ? m.name.substr(1) : m.name;
      std::system(("xrandr --delmonitor '" + name + "'").c_str());
    }
  }
};

TEST_P(MonitorLayout, ListsEveryMonitorWithItsPlaceAndPrimaryFlag) {
  murvex::testing::TestDisplay test;
  ASSERT_TRUE(test.ok());
  const auto monitors = make_monitor_lister()->list();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), GetParam().expected.size());
  for (const Expected& e : GetParam().expected) {
    // A monitor is matched by the atom of its name. In the automatic case the single monitor must
    // therefore carry the id of "screen".
    const uint32_t id = static_cast<uint32_t>(test.atom(e.name.c_str()));
    SCOPED_TRACE(e.name);
    const MonitorInfo* found = nullptr;
    for (const MonitorInfo& m : *monitors) {
      // The size check above fixes the count. If ids repeat, the last match wins.
      if (m.id == id) found = &m;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->x, e.x);
    EXPECT_EQ(found->y, e.y);
    EXPECT_EQ(found->width, e.width);
    EXPECT_EQ(found->height, e.height);
    EXPECT_EQ(found->is_primary, e.primary);
    EXPECT_EQ(found->scale_factor, 1.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Xrandr, MonitorLayout,
    ::testing::Values(
        LayoutCase{"automatic", {}, {{"screen", 0, 0, 1920, 1080, true}}},
        LayoutCase{"second_right_of_primary",
                   {{"*left", 0, 0, 1280, 1080, "screen"}, {"right", 1280, 0, 640, 1080, "none"}},
                   {{"left", 0, 0, 1280, 1080, true}, {"right", 1280, 0, 640, 1080, false}}},
        LayoutCase{"primary_on_the_right",
                   {{"left", 0, 0, 1280, 1080, "screen"}, {"*right", 1280, 0, 640, 540, "none"}},
                   {{"left", 0, 0, 1280, 1080, false}, {"right", 1280, 0, 640, 540, true}}},
        LayoutCase{"left_of_primary_is_negative",
                   {{"*main", 0, 0, 1920, 1080, "screen"}, {"side", -1280, 0, 1280, 1024, "none"}},
                   {{"main", 0, 0, 1920, 1080, true}, {"side", -1280, 0, 1280, 1024, false}}},
        LayoutCase{"none_flagged_first_is_primary",
                   {{"one", 0, 0, 960, 1080, "screen"}, {"two", 960, 0, 960, 1080, "none"}},
                   {{"one", 0, 0, 960, 1080, true}, {"two", 960, 0, 960, 1080, false}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MonitorIds, StayTheSameAcrossCalls) {
  ASSERT_TRUE(xvfb.ok());
  auto lister = make_monitor_lister();
  const auto first = lister->list();
  const auto second = lister->list();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), second->size());
  // The ids are equal index by index, so the order is stable too.
  for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].id, (*second)[i].id);
}

struct DpiCase {
  const char* label;
  const char* resources;  // nullptr: no RESOURCE_MANAGER at all
  float scale;
};

class MonitorScale : public ::testing::TestWithParam<DpiCase> {
 protected:
  // Clears RESOURCE_MANAGER so later tests read a scale of 1.0.
  void TearDown() override {
    murvex::testing::TestDisplay test;
    if (test.ok()) test.set_resources(nullptr);
  }
};

TEST_P(MonitorScale, ComesFromXftDpi) {
  ASSERT_TRUE(xvfb.ok());
  murvex::testing::TestDisplay test;
  ASSERT_TRUE(test.ok());
  test.set_resources(GetParam().resources);
  const auto monitors = make_monitor_lister()->list();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_FALSE(monitors->empty());
  for (const MonitorInfo& m : *monitors) EXPECT_EQ(m.scale_factor, GetParam().scale);
}

// The scale is the dpi over 96: 144 gives 1.5, 120 gives 1.25, 180.0 gives 1.875. No database, no
// entry, a word, zero, or a longer key like Xft.dpiX all give 1.0.
INSTANTIATE_TEST_SUITE_P(
    Resources, MonitorScale,
    ::testing::Values(DpiCase{"dpi_144", "Xft.dpi:\t144\n", 1.5f},
                      DpiCase{"dpi_120_among_others",
                              "Xcursor.size:\t24\nXft.dpi:\t120\nXft.hinting:\t1\n", 1.25f},
                      DpiCase{"fractional", "Xft.dpi: 180.0", 1.875f},
                      DpiCase{"no_database", nullptr, 1.0f},
                      DpiCase{"no_dpi_entry", "Xft.antialias:\t1\n", 1.0f},
                      DpiCase{"not_a_number", "Xft.dpi:\tlarge\n", 1.0f},
                      DpiCase{"zero", "Xft.dpi:\t0\n", 1.0f},
                      DpiCase{"longer_name_is_not_it", "Xft.dpiX:\t192\n", 1.0f}),
    [](const auto& info) { return std::string(info.param.label); });

class MonitorsWithoutDisplay : public ::testing::TestWithParam<const char*> {};

TEST_P(MonitorsWithoutDisplay, FailTheEnumeration) {
  // An unset DISPLAY is put back as an empty one.
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (GetParam() == nullptr) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", GetParam(), 1);
  }
  const auto monitors = make_monitor_lister()->list();
  // DISPLAY is restored before the check, so later tests still reach the shared server.
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(monitors.has_value());
}

// DISPLAY unset, a display number with no server on it, and a name that is not a display at all.
INSTANTIATE_TEST_SUITE_P(NoServer, MonitorsWithoutDisplay,
                         ::testing::Values(nullptr, ":987", "not-a-display"));

}  // namespace
}  // namespace murvex::platform::x11
