#include "shell/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace murvex::shell {

bool EventQueue::push(std::string_view name, std::string payload_json) {
  std::lock_guard lock(m_);
  const bool was_empty = events_.empty();
  if (name == kFrameEvent) {
    // The stale frame goes; the new one takes its turn after what came in between.
    if (holds_frame_) {
      std::erase_if(events_, [](const Event& e) { return e.name == kFrameEvent; });
    }
    holds_frame_ = true;
  }
  events_.push_back(Event{std::string(name), std::move(payload_json)});
  return was_empty;
}

std::vector<EventQueue::Event> EventQueue::take() {
  std::lock_guard lock(m_);
  holds_frame_ = false;
  return std::exchange(events_, {});
}

size_t EventQueue::size() const {
  std::lock_guard lock(m_);
  return events_.size();
}

}  // namespace murvex::shell
