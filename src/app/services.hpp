#pragma once
// The platform pieces the commands use. A missing piece makes its commands answer
// "not available in this build" (and the monitor list empty).

#include <memory>

#include "app/monitors.hpp"
#include "capture/grabber.hpp"
#include "clipboard/clipboard.hpp"

namespace murvex {

struct Platform {
  std::shared_ptr<capture::Grabber> grabber;
  std::shared_ptr<MonitorLister> monitors;
  std::shared_ptr<clipboard::Backend> clipboard;
};

}  // namespace murvex
