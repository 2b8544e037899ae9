#include "shell/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace murvex::shell {

bool EventQueue::can_go() const {
  return !events_.empty() &&
         !(frames_running_ >= frames_in_flight_ && events_.front().name == kFrameEvent);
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
  // Up to the held frame, if there is one.
  const auto frame = std::find_if(events_.begin(), events_.end(),
                                  [](const Event& e) { return e.name == kFrameEvent; });
  out.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(frame));
  events_.erase(events_.begin(), frame);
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
