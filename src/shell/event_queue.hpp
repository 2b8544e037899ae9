#pragma once
// Events on their way to the main thread. A newer "screen-frame" replaces one not yet
// delivered: once a newer frame exists an older one is only delay. The page runs one frame at
// a time: the next goes only when the page has finished the one before, so frames never pile
// up inside the web view. Every other event is kept, in the order it came.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/events.hpp"

namespace murvex::shell {

inline constexpr std::string_view kFrameEvent = "screen-frame";

class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    // Where the payload's byte array lies, when it can go to the page as text.
    std::optional<ByteArrayText> array = std::nullopt;
    bool operator==(const Event&) const = default;
  };

  struct Counts {
    size_t waiting = 0;     // queued and not yet taken
    uint64_t replaced = 0;  // frames replaced by a newer one before they went
    bool frame_running = false;
  };

  // Any thread. True when the caller must arrange for one take(): something can go now and
  // no take() is pending yet.
  bool push(Event event);
  bool push(std::string_view name, std::string payload_json) {
    return push(Event{std::string(name), std::move(payload_json)});
  }
  // What may go now, oldest first. A frame goes only when no earlier frame is still running in
  // the page; once taken it counts as running until frame_done(). Events behind a held frame
  // wait with it, so the order stays.
  std::vector<Event> take();
  // The page has finished the frame it was given. True when the caller must arrange a take().
  bool frame_done();
  size_t size() const;
  Counts counts() const;

 private:
  bool can_go() const;  // under m_

  mutable std::mutex m_;
  std::vector<Event> events_;
  bool holds_frame_ = false;
  bool frame_running_ = false;
  bool take_pending_ = false;
  uint64_t replaced_ = 0;
};

}  // namespace murvex::shell
