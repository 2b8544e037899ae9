/*
 * Writes one JSON object per display, in the lister's order, inside an array; an empty list gives
 * an array with no elements.
 */
#include "app/monitors.hpp"

#include "json/writer.hpp"

namespace murvex {

std::string monitors_to_json(const std::vector<MonitorInfo>& monitors) {
  json::Writer w(64 + monitors.size() * 112);
  w.begin_array();
  for (const auto& m : monitors) {
    w.begin_object()
        .key("id")
        .uint(m.id)
        .key("x")
        .int_(m.x)
        .key("y")
        .int_(m.y)
        .key("width")
        .uint(m.width)
        .key("height")
        .uint(m.height)
        .key("is_primary")
        .boolean(m.is_primary)
        .key("scale_factor")
        .f32(m.scale_factor)
        .end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace murvex
