#include "capture/control.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.hpp"
#include "capture/capture.hpp"
#include "capture/loop.hpp"

namespace murvex::capture {
namespace test_hooks {
std::function<void()> between_start_steps;
std::function<void()> between_stop_steps;
}  // namespace test_hooks

namespace {

std::atomic<uint64_t> tickets{0};

struct Running {
  std::mutex mutex;
  std::condition_variable changed;  // a start or stop took effect, or the display was given back
  bool running = false;             // capture_running
  uint64_t generation = 0;          // the ticket of the capture thread that is to run
  uint64_t applied = 0;             // newest ticket that took effect
  bool display_taken = false;       // a capture thread has its display open, or is opening it

  bool current(uint64_t g) const { return running && generation == g; }
};

// Never destroyed: detached capture threads may still read it while the process exits.
Running& flag() {
  static Running* r = new Running;
  return *r;
}

// Capture threads that have not yet ended. Never destroyed, like the flag.
struct Alive {
  std::mutex mutex;
  std::condition_variable ended;
  int threads = 0;
};
Alive& alive() {
  static Alive* a = new Alive;
  return *a;
}

void thread_ended() {
  Alive& a = alive();
  std::lock_guard lock(a.mutex);
  --a.threads;
  a.ended.notify_all();
}

void capture_thread(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                    uint64_t display_index, uint64_t generation) {
  Running& f = flag();
  {
    // One capture thread at a time holds a display connection: a burst of restarts would
    // otherwise open one per start, until the server refuses clients. A thread superseded
    // while it waits ends without opening its display at all.
    std::unique_lock lock(f.mutex);
    f.changed.wait(lock, [&] { return !f.display_taken || !f.current(generation); });
    if (!f.current(generation)) {
      lock.unlock();
      app.reset();
      grabber.reset();
      thread_ended();
      return;
    }
    f.display_taken = true;
  }
  // The loop's arguments, and with them the capturer and the handle, are gone when it returns.
  capture_loop(std::move(app), std::move(grabber), display_index,
               [generation] { return capture_is_current(generation); });
  {
    std::lock_guard lock(f.mutex);
    f.display_taken = false;
  }
  f.changed.notify_all();
  thread_ended();
}

}  // namespace

uint64_t next_ticket() { return tickets.fetch_add(1) + 1; }

Result<void> start_capture(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                           uint64_t display_index, uint64_t ticket) {
  {
    Running& f = flag();
    std::lock_guard lock(f.mutex);
    if (ticket < f.applied) {
      if (f.running) return error("Capture already running");
      return {};
    }
    f.applied = ticket;
    f.running = true;
    f.generation = ticket;
  }
  flag().changed.notify_all();
  {
    std::lock_guard lock(alive().mutex);
    ++alive().threads;
  }
  try {
    std::thread(capture_thread, std::move(app), std::move(grabber), display_index, ticket).detach();
  } catch (const std::system_error& e) {
    fatal_stop(std::string("failed to create the capture thread: ") + e.what());
  }
  return {};
}

Result<void> start_capture(std::shared_ptr<AppHandle> app, std::shared_ptr<Grabber> grabber,
                           uint64_t display_index) {
  return start_capture(std::move(app), std::move(grabber), display_index, next_ticket());
}

void stop_capture(uint64_t ticket) {
  Running& f = flag();
  {
    std::lock_guard lock(f.mutex);
    if (ticket < f.applied) return;
    f.applied = ticket;
    f.running = false;
  }
  f.changed.notify_all();
}

void stop_capture() { stop_capture(next_ticket()); }

bool capture_running() {
  Running& f = flag();
  std::lock_guard lock(f.mutex);
  return f.running;
}

bool capture_is_current(uint64_t generation) {
  Running& f = flag();
  std::lock_guard lock(f.mutex);
  return f.current(generation);
}

Result<void> start_screen_capture(CaptureSlot& slot, std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<Grabber> grabber, uint64_t display_index) {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(slot.mutex);
    slot.state.display_index = display_index;
    if (slot.state.is_active) return {};
    slot.state.is_active = true;
    ticket = next_ticket();
  }
  if (test_hooks::between_start_steps) test_hooks::between_start_steps();
  return start_capture(std::move(app), std::move(grabber), display_index, ticket);
}

void stop_screen_capture(CaptureSlot& slot) {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(slot.mutex);
    slot.state.is_active = false;
    ticket = next_ticket();
  }
  if (test_hooks::between_stop_steps) test_hooks::between_stop_steps();
  stop_capture(ticket);
}

bool wait_for_capture_threads(std::chrono::milliseconds limit) {
  Alive& a = alive();
  std::unique_lock lock(a.mutex);
  return a.ended.wait_for(lock, limit, [&] { return a.threads == 0; });
}

}  // namespace murvex::capture
