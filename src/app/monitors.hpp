#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murvex {

struct MonitorInfo {
  uint32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;
  float scale_factor = 1.0f;
};

// The platform's display-information reader.
class MonitorLister {
 public:
  virtual ~MonitorLister() = default;
  // The displays in the platform's order; nullopt when the enumeration itself fails.
  virtual std::optional<std::vector<MonitorInfo>> list() = 0;
};

// The JSON array answered by get_monitors.
std::string monitors_to_json(const std::vector<MonitorInfo>& monitors);

}  // namespace murvex
