#pragma once
// Events on their way from any thread to the page: an EventQueue, drained on the main thread,
// and the hand-over of each event to WebKit.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/event_queue.hpp"
#include "shell/events.hpp"

namespace murvex::shell {

// How long the page may take over a frame before it counts as done: a call WebKit never
// completes (a busy, reloading or lost web process) must not hold frames back for good.
inline constexpr std::chrono::milliseconds kFrameBound{1000};

// Hands one event to the page on the main thread. For a frame, `done` is to run on the main
// thread once the page has finished with it (or at once when nothing was handed over); other
// events come with no `done`.
using Handover = std::function<void(const EventQueue::Event& event, std::function<void()> done)>;

// Hands events from any thread to `handover` on the main thread: a frame the page had no time
// for is replaced by the newer one, at most `frames_in_flight` frames are in the page at once,
// and every other event goes without waiting for them. A frame whose `done` has not come
// within `frame_bound` counts as done.
class MainThreadEvents {
 public:
  explicit MainThreadEvents(Handover handover, size_t frames_in_flight = kFramesInFlight,
                            std::chrono::milliseconds frame_bound = kFrameBound);
  // Nothing is delivered once this is gone, even what was already posted.
  ~MainThreadEvents();
  MainThreadEvents(const MainThreadEvents&) = delete;
  MainThreadEvents& operator=(const MainThreadEvents&) = delete;

  // Any thread.
  void post(EventQueue::Event event);
  void post(std::string_view event, std::string payload_json) {
    post(EventQueue::Event{std::string(event), std::move(payload_json)});
  }
  // Posted and not yet delivered.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs `event`'s listeners in `view` (main thread). A frame goes as an asynchronous script call
// with its byte array as the argument, and `done` runs when WebKit completes the call, failed or
// not; other events are evaluated without waiting. With nobody listening `done` runs at once.
void deliver_to_page(WebKitWebView* view, const EventListeners& listeners,
                     const EventQueue::Event& event, std::function<void()> done);

// The asynchronous script call itself: `body` is a function body whose argument `t` is
// `argument`; `done` runs when WebKit completes the call.
void call_page(WebKitWebView* view, std::string_view body, std::string_view argument,
               std::function<void()> done);

}  // namespace murvex::shell
