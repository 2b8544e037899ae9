/*
 * Decides web view compositing from plain strings, with no GL calls. A renderer counts as software
 * when its lowercased name contains a known software rasterizer word or exactly equals one of two
 * old driver names. The environment override accepts "on" or "off" in any case, with surrounding
 * whitespace ignored. choose_compositing then picks in this order: the override, then composite
 * when no renderer was found, off for software, on for hardware. Each choice carries a reason that
 * compositing_log_line prefixes with the outcome.
 */
#include "shell/gl_renderer.hpp"

#include <algorithm>
#include <cctype>

namespace murvex::shell {
namespace {

// Goes through unsigned char so bytes above 127 are passed to tolower as valid values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// "llvmpipe (LLVM 15.0.6, 256 bits)" becomes lowercase and contains "llvmpipe", so it counts as
// software.
bool is_software_renderer(std::string_view renderer) {
  const std::string r = lower(renderer);
  // "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer" (swrast),
  // "Mesa X11" and "Mesa OffScreen" (the old xlib/osmesa software drivers).
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (r.find(word) != std::string::npos) return true;
  }
  // These two names must match exactly after lowercasing; surrounding whitespace is not trimmed.
  return r == "mesa x11" || r == "mesa offscreen";
}

CompositingOverride parse_compositing_override(const char* value) {
  // An unset or blank variable means no override and no warning.
  if (!value) return {};
  const std::string v = lower(trim(value));
  if (v.empty()) return {};
  if (v == "on") return {true, {}};
  if (v == "off") return {false, {}};
  // The warning quotes the raw value, untrimmed and in its original case.
  return {std::nullopt, std::string(kCompositingVariable) + "=\"" + value +
                            "\" is neither \"on\" nor \"off\"; the program decides"};
}

CompositingChoice choose_compositing(const CompositingOverride& override_,
                                     const std::optional<std::string>& renderer,
                                     std::string_view probe_error) {
  // This tests whether the optional holds a value, so a forced "off" (false) also wins here.
  if (override_.composite) {
    return {*override_.composite,
            std::string(kCompositingVariable) + "=" + (*override_.composite ? "on" : "off")};
  }
  if (!renderer) {
    // WebKit finds out for itself that it has no GL; nothing here says it would do worse.
    return {true, "no GL context to ask (" + std::string(probe_error) + ")"};
  }
  if (is_software_renderer(*renderer)) {
    return {false, "GL renders in software (" + *renderer + ")"};
  }
  return {true, "GL renders in hardware (" + *renderer + ")"};
}

std::string compositing_log_line(const CompositingChoice& choice) {
  return std::string(choice.composite ? "web view compositing on (WebKit's default): "
                                      : "web view compositing off: ") +
         choice.reason;
}

}  // namespace murvex::shell
