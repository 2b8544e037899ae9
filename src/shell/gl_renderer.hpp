#pragma once
// Whether the web view composites: WebKit's accelerated compositing pays where GL is done in
// hardware; under a software GL driver it costs more processor time and latency than it saves.
// This is the decision alone, from the renderer string of a GL context and the override
// variable; gl_probe.hpp makes the context and applies the choice.

#include <optional>
#include <string>
#include <string_view>

namespace murvex::shell {

// The variable that overrides the choice: "on" keeps WebKit's default, "off" never composites.
inline constexpr const char* kCompositingVariable = "MURVEX_COMPOSITING";

// True for the renderer strings of Mesa's software rasterizers (llvmpipe, softpipe, swrast).
bool is_software_renderer(std::string_view renderer);

struct CompositingOverride {
  std::optional<bool> composite;  // nullopt: the program decides
  std::string error;              // non-empty for a value that is neither "on" nor "off"
};
// The variable's value; absent (nullptr) or empty means no override.
CompositingOverride parse_compositing_override(const char* value);

struct CompositingChoice {
  bool composite = true;  // true: WebKit's default policy; false: never composite
  std::string reason;     // for the log line
};
// `renderer`: the GL renderer string, or nullopt with `probe_error` when no context was made.
CompositingChoice choose_compositing(const CompositingOverride& override_,
                                     const std::optional<std::string>& renderer,
                                     std::string_view probe_error = {});

// "web view compositing on (WebKit's default): …" or "web view compositing off: …".
std::string compositing_log_line(const CompositingChoice& choice);

}  // namespace murvex::shell
