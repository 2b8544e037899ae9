/*
 * Builds the monitor list of an X display. read_monitors takes one scale from the server's
 * resource text through scale_from_resources, asks XRandR for its monitors, and gives every entry
 * that same scale. The lister from make_monitor_lister opens a fresh Connection on each list()
 * call and passes it to read_monitors, so nothing is kept between calls.
 */
#include "platform/x11/monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/logging.hpp"
#include "platform/x11/connection.hpp"

namespace murvex::platform::x11 {

float scale_from_resources(std::string_view resources) {
  constexpr std::string_view key = "Xft.dpi";
  double dpi = 96.0;
  // Walks the text one line at a time; the last line may lack a newline, and then the rest becomes
  // empty so the loop ends.
  while (!resources.empty()) {
    const size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(':')) continue;
    const std::string value(line.substr(1));
    char* rest = nullptr;
    const double parsed = std::strtod(value.c_str(), &rest);
    // Values with no leading number, and infinite or non-positive ones, are skipped and the
    // earlier dpi stays; strtod ignores trailing text, so Xft.dpi: 144abc still reads 144.
    if (rest == value.c_str() || !std::isfinite(parsed) || parsed <= 0.0) continue;
    dpi = parsed;  // the last entry wins, as in the resource manager
  }
  // For example Xft.dpi: 144 gives 1.5, and no usable entry gives 96/96 = 1.0.
  return static_cast<float>(dpi / 96.0);
}

std::optional<std::vector<MonitorInfo>> read_monitors(Connection& connection) {
  ::Display* display = connection.get();
  const Window root = DefaultRootWindow(display);

  const char* resources = XResourceManagerString(display);
  const float scale = scale_from_resources(resources ? resources : "");

  std::vector<MonitorInfo> out;
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(nullptr, XRRFreeMonitors);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs XRandR 1.5 or later; with an older or absent extension count stays 0 and
  // the whole screen is used below.
  if (XRRQueryExtension(display, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    monitors.reset(XRRGetMonitors(display, root, True, &count));
  }
  if (connection.lost()) return std::nullopt;

  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    if (m.width <= 0 || m.height <= 0) {
      logging::get("murvex::platform")
          ->error("monitor {} has no readable geometry ({}x{}), left out", i, m.width, m.height);
      continue;
    }
    out.push_back(MonitorInfo{static_cast<uint32_t>(m.name), m.x, m.y,
                              static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height),
                              m.primary != 0, scale});
  }

  // X may flag no output as primary; the desktop still has one, the first monitor.
  if (!out.empty() &&
      std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.is_primary; })) {
    out.front().is_primary = true;
  }

  // Decided on count, not on out: when every reported monitor was left out, the list stays empty.
  if (count <= 0) {
    // No XRandR monitors: the whole screen is the one display.
    const int screen = DefaultScreen(display);
    // The root window's id is used as the id of this single display, which is primary.
    out.push_back(MonitorInfo{static_cast<uint32_t>(root), 0, 0,
                              static_cast<uint32_t>(DisplayWidth(display, screen)),
                              static_cast<uint32_t>(DisplayHeight(display, screen)), true, scale});
  }
  return out;
}

namespace {

class XrandrMonitorLister final : public MonitorLister {
 public:
  std::optional<std::vector<MonitorInfo>> list() override {
    auto connection = Connection::open();
    if (!connection) return std::nullopt;
    return read_monitors(*connection.value());
  }
};

}  // namespace

std::shared_ptr<MonitorLister> make_monitor_lister() {
  return std::make_shared<XrandrMonitorLister>();
}

}  // namespace murvex::platform::x11
