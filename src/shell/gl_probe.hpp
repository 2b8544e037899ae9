#pragma once
// Asks a GL context which renderer it runs on and sets the web view's compositing from the
// answer (gl_renderer.hpp decides). Main thread, after GTK has opened its display.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace murvex::shell {

// The GL_RENDERER string of an OpenGL ES context on the display WebKit renders for, or nullopt
// with the reason in `error`.
std::optional<std::string> probe_gl_renderer(std::string& error);

// Probes once per process, logs the choice, and never composites under software GL; with
// hardware GL the settings keep WebKit's default policy.
void apply_compositing(WebKitSettings* settings);

}  // namespace murvex::shell
