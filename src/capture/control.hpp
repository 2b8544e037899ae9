#pragma once
// The process-wide `capture_running` flag and the only two operations that change it.
//
// Every accepted start and every stop takes a ticket while it holds AppState's `capture`, so
// tickets follow the order in which the commands passed that lock. The flag's operations take
// effect only when their ticket is newer than the last one applied: a start that closely
// follows a stop (stop, then start, neither awaited) always ends with the new capture running,
// even when it runs between the stop's two steps, and the stop's late second step cannot end
// it. Each accepted start runs a capture thread of a new generation; a thread goes on only
// while the flag is set and its generation is the current one. At most one capture thread
// holds a display connection at a time: a new one waits for the previous to give its display
// back, and ends without opening one when it is superseded meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "capture/grabber.hpp"

namespace murvex::capture {

// A new ticket; callers take it while holding AppState's `capture`.
uint64_t next_ticket();

// Sets the flag and creates a detached capture thread on `display_index`. Fails with
// "Capture already running" when a newer start already runs a capture, and does nothing when
// a newer stop came first.
Result<void> start_capture(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                           uint64_t display_index, uint64_t ticket);
Result<void> start_capture(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                           uint64_t display_index);
// Clears the flag, unless a newer start already took effect.
void stop_capture(uint64_t ticket);
void stop_capture();

bool capture_running();
// Whether the capture thread of `generation` is to go on.
bool capture_is_current(uint64_t generation);

// Waits at most `limit` for every capture thread to have ended and released what it held;
// true when none is left. A thread told to stop ends within one pass, so an orderly exit
// after a stop need not leave one behind in the middle of closing its X connection.
bool wait_for_capture_threads(std::chrono::milliseconds limit);

// Tests widen the gaps between the steps of the commands with these.
namespace test_hooks {
extern std::function<void()> between_start_steps;
extern std::function<void()> between_stop_steps;
}  // namespace test_hooks

}  // namespace murvex::capture
