/*
 * Tests how the shell decides whether the web view composites. is_software_renderer classifies a
 * GL renderer string, parse_compositing_override reads the MURVEX_COMPOSITING value, and
 * choose_compositing combines the two, with a fallback reason used when no renderer string is
 * known. compositing_log_line turns the resulting choice into the line the shell logs. A valid
 * override wins over the renderer, and an invalid one is reported but decides as if unset.
 */
#include "shell/gl_renderer.hpp"

#include <gtest/gtest.h>

namespace murvex::shell {
namespace {

// llvmpipe, softpipe, swrast, Software Rasterizer and Mesa X11 count as software; an LLVM version
// inside a hardware string, a virgl string or an empty string do not.
TEST(GlRenderer, SoftwareRenderersAreKnownByTheirStrings) {
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"llvmpipe (LLVM 19.1.7, 128 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"swrast", true},
      {"Mesa X11", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
      {"virgl (NVIDIA GeForce RTX 3060)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
  }
}

// nullptr or an empty value means no override; otherwise the value is trimmed and compared without
// case, so " OFF\n" is off and "On" is on.
TEST(GlRenderer, OverrideTakesOnAndOffAndReportsAnythingElse) {
  const struct {
    const char* value;
    std::optional<bool> composite;
    bool error;
  } cases[] = {
      {nullptr, std::nullopt, false}, {"", std::nullopt, false},    {"on", true, false},
      {"off", false, false},          {" OFF\n", false, false},     {"On", true, false},
      {"1", std::nullopt, true},      {"auto", std::nullopt, true}, {"offf", std::nullopt, true},
  };
  // Anything else leaves composite empty and sets error, which quotes the raw value as
  // MURVEX_COMPOSITING="...".
  for (const auto& c : cases) {
    const auto o = parse_compositing_override(c.value);
    const std::string name = c.value ? c.value : "(absent)";
    EXPECT_EQ(o.composite, c.composite) << name;
    EXPECT_EQ(!o.error.empty(), c.error) << name;
    if (c.error) {
      EXPECT_NE(o.error.find("MURVEX_COMPOSITING=\"" + name + "\""), std::string::npos);
    }
  }
}

// The third argument is the reason given when there is no renderer string: then compositing stays
// on, WebKit's default.
TEST(GlRenderer, ChoiceFollowsTheRendererUnlessOverridden) {
  const std::string software = "llvmpipe (LLVM 15.0.6, 256 bits)";
  const std::string hardware = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
  const struct {
    const char* name;
    const char* variable;
    std::optional<std::string> renderer;
    bool composite;
    const char* line;
  } cases[] = {
      {"software GL", nullptr, software, false,
       "web view compositing off: GL renders in software (llvmpipe (LLVM 15.0.6, 256 bits))"},
      {"hardware GL", nullptr, hardware, true,
       "web view compositing on (WebKit's default): GL renders in hardware (Mesa Intel(R) UHD "
       "Graphics 620 (KBL GT2))"},
      {"forced on under software GL", "on", software, true,
       "web view compositing on (WebKit's default): MURVEX_COMPOSITING=on"},
      {"forced off under hardware GL", "off", hardware, false,
       "web view compositing off: MURVEX_COMPOSITING=off"},
      {"a bad value decides as if unset", "maybe", software, false,
       "web view compositing off: GL renders in software (llvmpipe (LLVM 15.0.6, 256 bits))"},
      {"no context", nullptr, std::nullopt, true,
       "web view compositing on (WebKit's default): no GL context to ask (no EGL display)"},
  };
  for (const auto& c : cases) {
    // "maybe" is an invalid override, so the llvmpipe renderer decides and compositing is off, as
    // with no variable.
    const auto choice =
        choose_compositing(parse_compositing_override(c.variable), c.renderer, "no EGL display");
    EXPECT_EQ(choice.composite, c.composite) << c.name;
    EXPECT_EQ(compositing_log_line(choice), c.line) << c.name;
  }
}

}  // namespace
}  // namespace murvex::shell
