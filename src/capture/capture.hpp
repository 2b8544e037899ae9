#pragma once
// Capture control: the two commands, the process-wide running flag and the capture thread.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "capture/grabber.hpp"

namespace murvex::capture {

struct CaptureState {
  uint64_t display_index = 0;
  bool is_active = false;
};

// AppState's `capture`.
struct CaptureSlot {
  std::mutex mutex;
  CaptureState state;
};

// The command bodies. A start answers null or "Capture already running"; a stop always null.
Result<void> start_screen_capture(CaptureSlot& slot, std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<Grabber> grabber, uint64_t display_index);
void stop_screen_capture(CaptureSlot& slot);

}  // namespace murvex::capture
