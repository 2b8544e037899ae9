#pragma once
// Events on their way to the main thread. A newer "screen-frame" replaces one not yet
// delivered: once a newer frame exists an older one is only delay. At most two frames are in
// the web view at once: while the page runs one, the next is already on its way, so the page
// never waits for a round trip to the shell, and frames still never pile up inside it. Every
// other event is kept, in the order it came, and never waits for a frame: while one is held, what
// comes after it goes first.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/events.hpp"

namespace murvex::shell {

inline constexpr std::string_view kFrameEvent = "screen-frame";
inline constexpr size_t kFramesInFlight = 2;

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
    size_t waiting = 0;         // queued and not yet taken
    uint64_t replaced = 0;      // frames replaced by a newer one before they went
    size_t frames_running = 0;  // handed to the page and not yet done
  };

  explicit EventQueue(size_t frames_in_flight = kFramesInFlight)
      : frames_in_flight_(frames_in_flight < 1 ? 1 : frames_in_flight) {}

  // Any thread. True when the caller must arrange for one take(): something can go now and
  // no take() is pending yet.
  bool push(Event event);
  bool push(std::string_view name, std::string payload_json) {
    return push(Event{std::string(name), std::move(payload_json)});
  }
  // What may go now, oldest first. A frame goes only while fewer than `frames_in_flight` frames
  // are running in the page; once taken it counts as running until frame_done(). Every other
  // event goes at once, also past a held frame.
  std::vector<Event> take();
  // The page has finished a frame it was given. True when the caller must arrange a take().
  bool frame_done();
  size_t size() const;
  Counts counts() const;

 private:
  bool can_go() const;  // under m_

  mutable std::mutex m_;
  std::vector<Event> events_;
  const size_t frames_in_flight_;
  bool holds_frame_ = false;
  size_t frames_running_ = 0;
  bool take_pending_ = false;
  uint64_t replaced_ = 0;
};

}  // namespace murvex::shell
