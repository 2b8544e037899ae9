#pragma once
// The shell's one logger, target "murvex::shell".

#include <spdlog/logger.h>

#include <memory>

namespace murvex::shell {

const std::shared_ptr<spdlog::logger>& log();

}  // namespace murvex::shell
