#pragma once
// What the capture loop needs of the platform's screen grabber.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace murvex::capture {

struct Display {
  // Desktop rectangle.
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct GrabbedFrame {
  enum class Status { Frame, WouldBlock, Error };
  Status status = Status::WouldBlock;
  // Status::Frame: height rows of `pitch` bytes, B,G,R,X; valid until the next grab.
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pitch = 0;
  // Status::Error
  std::string error;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // Never waits: the newest image, "would block" when nothing changed since the last grab,
  // or an error.
  virtual GrabbedFrame grab() = 0;
};

class Grabber {
 public:
  virtual ~Grabber() = default;
  virtual Result<std::vector<Display>> list_displays() = 0;
  virtual Result<std::unique_ptr<Capturer>> create_capturer(const Display& display) = 0;
};

}  // namespace murvex::capture
