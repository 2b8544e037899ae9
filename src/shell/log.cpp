/*
 * Makes the shell's logger once, on the first call, and returns that same one afterwards.
 */
#include "shell/log.hpp"

#include "base/logging.hpp"

namespace murvex::shell {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("murvex::shell");
  return logger;
}

}  // namespace murvex::shell
