#include "shell/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace murvex::shell {

bool EventQueue::can_go() const {
  const size_t others = events_.size() - (holds_frame_ ? 1 : 0);
  return others > 0 || (holds_frame_ && frames_running_ < frames_in_flight_);
}

bool EventQueue::push(Event event) {
  std::lock_guard lock(m_);
  if (event.name == kFrameEvent) {
    // The stale frame goes; the new one takes its turn after what came in between.
    if (holds_frame_) {
      replaced_ += std::erase_if(events_, [](const Event& e) { return e.name == kFrameEvent; });
    }
    holds_frame_ = true;
  }
  events_.push_back(std::move(event));
  if (take_pending_ || !can_go()) return false;
  take_pending_ = true;
  return true;
}

std::vector<EventQueue::Event> EventQueue::take() {
  std::lock_guard lock(m_);
  take_pending_ = false;
  std::vector<Event> out;
  // At most one frame waits here (the newest), so everything goes when it may.
  if (frames_running_ < frames_in_flight_) {
    out = std::exchange(events_, {});
    if (holds_frame_) ++frames_running_;
    holds_frame_ = false;
    return out;
  }
  // All but the held frame, if there is one.
  std::vector<Event> held;
  out.reserve(events_.size());
  for (auto& e : events_) (e.name == kFrameEvent ? held : out).push_back(std::move(e));
  events_ = std::move(held);
  return out;
}

bool EventQueue::frame_done() {
  std::lock_guard lock(m_);
  if (frames_running_ > 0) --frames_running_;
  if (take_pending_ || !can_go()) return false;
  take_pending_ = true;
  return true;
}

size_t EventQueue::size() const {
  std::lock_guard lock(m_);
  return events_.size();
}

EventQueue::Counts EventQueue::counts() const {
  std::lock_guard lock(m_);
  return {events_.size(), replaced_, frames_running_};
}

}  // namespace murvex::shell
