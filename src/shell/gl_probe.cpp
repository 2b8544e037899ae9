/*
 * Finds which GL renderer the machine offers by making a throwaway OpenGL ES 2 context on a 1x1
 * pbuffer and reading GL_RENDERER. It tries GTK's X11 display first, then Mesa's surfaceless
 * platform. apply_compositing works out its choice once per process, skipping the probe when the
 * environment variable forces a value. It touches the settings only when that choice turns
 * compositing off.
 */
#include "shell/gl_probe.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <cstring>

#include "base/logging.hpp"
#include "shell/gl_renderer.hpp"

namespace murvex::shell {
namespace {

// Client extensions are queried without a display. Matches must be whole space-separated words:
// searching "EGL_X_a" in "EGL_X_ab EGL_X_a" skips the first hit because 'b' follows it, and
// accepts the second. Without client extension support the query returns null and this returns
// false.
bool has_client_extension(const char* name) {
  const char* all = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!all) return false;
  const size_t n = std::strlen(name);
  for (const char* p = std::strstr(all, name); p; p = std::strstr(p + n, name)) {
    if ((p == all || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// The renderer of one EGL display; the display is left as it was found.
std::optional<std::string> renderer_of(EGLDisplay display, std::string& error) {
  if (display == EGL_NO_DISPLAY) {
    error = "no EGL display";
    return std::nullopt;
  }
  // Someone else's initialised display must stay initialised.
  const bool ours = eglQueryString(display, EGL_VERSION) == nullptr;
  if (ours && !eglInitialize(display, nullptr, nullptr)) {
    error = "eglInitialize failed";
    return std::nullopt;
  }
  std::optional<std::string> renderer;
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglBindAPI(EGL_OPENGL_ES_API) ||
      !eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) {
    error = "no OpenGL ES configuration";
  } else if (EGLContext context =
                 eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
             context == EGL_NO_CONTEXT) {
    error = "eglCreateContext failed";
  } else {
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
    // When the surface or eglMakeCurrent fails, the context is still destroyed below.
    if (surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context)) {
      const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      if (text) {
        renderer = text;
      } else {
        error = "no GL_RENDERER string";
      }
      // The context is released from this thread before it is destroyed.
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    } else {
      error = "the context could not be made current";
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    eglDestroyContext(display, context);
  }
  if (ours) eglTerminate(display);
  return renderer;
}

}  // namespace

std::optional<std::string> probe_gl_renderer(std::string& error) {
  if (!epoxy_has_egl()) {
    error = "no EGL library";
    return std::nullopt;
  }
  // The X display GTK opened, else Mesa's surfaceless platform, which renders off screen as
  // WebKit's web process may.
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk && GDK_IS_X11_DISPLAY(gdk)) {
    auto* x = gdk_x11_display_get_xdisplay(gdk);
    // When the X display fails, its error stays in `error` unless the surfaceless attempt
    // overwrites it.
    if (auto r = renderer_of(eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x)), error)) {
      return r;
    }
  }
  if (has_client_extension("EGL_MESA_platform_surfaceless")) {
    return renderer_of(
        eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr),
        error);
  }
  // An error from an earlier attempt is kept rather than replaced by this generic one.
  if (error.empty()) error = "no display to make a GL context on";
  return std::nullopt;
}

void apply_compositing(WebKitSettings* settings) {
  // The static is initialised once, so later calls reuse the first choice, and a change to the
  // variable after that has no effect.
  static const CompositingChoice choice = [] {
    const auto log = logging::get("murvex::shell");
    const auto override_ = parse_compositing_override(std::getenv(kCompositingVariable));
    if (!override_.error.empty()) log->warn("{}", override_.error);
    std::string error;
    // The override needs no probe.
    const auto renderer =
        override_.composite ? std::optional<std::string>() : probe_gl_renderer(error);
    auto c = choose_compositing(override_, renderer, error);
    log->info("{}", compositing_log_line(c));
    return c;
  }();
  if (!choice.composite) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace murvex::shell
