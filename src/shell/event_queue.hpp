#pragma once
// Events on their way to the main thread. A newer "screen-frame" replaces one not yet
// delivered: once a newer frame exists an older one is only delay. Every other event is kept,
// in the order it came.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace murvex::shell {

inline constexpr std::string_view kFrameEvent = "screen-frame";

class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    bool operator==(const Event&) const = default;
  };

  // Any thread. True when the queue was empty: the caller arranges for one take().
  bool push(std::string_view name, std::string payload_json);
  // Everything queued, oldest first; the queue is empty afterwards.
  std::vector<Event> take();
  size_t size() const;

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
  bool holds_frame_ = false;
};

}  // namespace murvex::shell
