#pragma once
// Log lines on standard output: time stamp, level, target, message. The filter comes from
// MURVEX_LOG (comma-separated `target=level`, `level` or `target` directives).

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murvex::logging {

// Installs logging from MURVEX_LOG and NO_COLOR. A second call is a fatal stop.
void install();

struct Settings {
  std::optional<std::string> filter;  // the variable's value; nullopt when absent
  bool color = true;
};
// Reconfigures logging, writing to `sink` (tests) or standard output. Reports a bad filter on
// standard error, as install() does.
void configure(const Settings& settings, spdlog::sink_ptr sink = nullptr);

// The logger of one target, e.g. "murvex::network".
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace murvex::logging
