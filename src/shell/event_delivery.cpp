#include "shell/event_delivery.hpp"

#include <algorithm>
#include <mutex>

#include "shell/log.hpp"
#include "shell/main_thread.hpp"

namespace murvex::shell {
namespace {

gboolean run_timeout(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

guint add_timeout(std::chrono::milliseconds after, std::function<void()> f) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(after.count(), 0)), run_timeout,
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

struct MainThreadEvents::State {
  using Clock = std::chrono::steady_clock;

  // A frame handed to the page: done once, by the page or by the bound. Main thread.
  struct Frame {
    bool done = false;
    guint timer = 0;
  };

  State(size_t frames_in_flight, std::chrono::milliseconds bound)
      : queue(frames_in_flight), frame_bound(bound) {}

  EventQueue queue;
  const std::chrono::milliseconds frame_bound;
  std::mutex m;
  Handover handover;  // main thread; empty once the owner is gone
  // The queue's figures go to the debug log about once a second while frames flow.
  Clock::time_point last_report = Clock::now();
  uint64_t frames_since_report = 0;
  uint64_t replaced_at_report = 0;
  uint64_t timed_out = 0;

  // Always from the event loop, never inline: `done` may run inside a handover.
  static void schedule(std::shared_ptr<State> state) {
    later_on_main([state] { state->drain(state); });
  }

  void drain(const std::shared_ptr<State>& self) {
    for (auto& e : queue.take()) {
      std::lock_guard lock(m);
      if (!handover) return;
      if (e.name != kFrameEvent) {
        handover(e, nullptr);
        continue;
      }
      report();
      auto frame = std::make_shared<Frame>();
      std::weak_ptr<State> weak = self;
      frame->timer = add_timeout(frame_bound, [weak, frame] {
        frame->timer = 0;  // this source ends by itself
        if (auto state = weak.lock()) {
          ++state->timed_out;
          state->finish(state, frame);
        }
      });
      handover(e, [weak, frame] {
        if (auto state = weak.lock()) state->finish(state, frame);
      });
    }
  }

  void finish(const std::shared_ptr<State>& self, const std::shared_ptr<Frame>& frame) {
    if (frame->done) return;
    frame->done = true;
    if (frame->timer != 0) g_source_remove(std::exchange(frame->timer, 0));
    if (queue.frame_done()) schedule(self);
  }

  void report() {
    ++frames_since_report;
    const auto now = Clock::now();
    if (now - last_report < std::chrono::seconds(1)) return;
    const auto counts = queue.counts();
    log()->debug(
        "screen-frame delivery: {} delivered, {} replaced, {} events waiting, {} not finished "
        "by the page in {} ms",
        frames_since_report, counts.replaced - replaced_at_report, counts.waiting, timed_out,
        frame_bound.count());
    last_report = now;
    frames_since_report = 0;
    replaced_at_report = counts.replaced;
    timed_out = 0;
  }
};

MainThreadEvents::MainThreadEvents(Handover handover, size_t frames_in_flight,
                                   std::chrono::milliseconds frame_bound)
    : state_(std::make_shared<State>(frames_in_flight, frame_bound)) {
  state_->handover = std::move(handover);
}

MainThreadEvents::~MainThreadEvents() {
  std::lock_guard lock(state_->m);
  state_->handover = nullptr;
}

void MainThreadEvents::post(EventQueue::Event event) {
  // One drain per batch: events that arrive before it runs join the batch.
  if (state_->queue.push(std::move(event))) State::schedule(state_);
}

size_t MainThreadEvents::pending() const { return state_->queue.size(); }

namespace {

void on_page_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log()->debug("a page call failed: {}", error->message);
    g_error_free(error);
  }
  if (*done) (*done)();
}

}  // namespace

void call_page(WebKitWebView* view, std::string_view body, std::string_view argument,
               std::function<void()> done) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(
      &arguments, "t", g_variant_new_take_string(g_strndup(argument.data(), argument.size())));
  // WebKit does not take the floating reference: without our own, every frame's copy of the
  // array stayed allocated.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr,
      on_page_done, new std::function<void()>(std::move(done)));
  g_variant_unref(args);
}

void deliver_to_page(WebKitWebView* view, const EventListeners& listeners,
                     const EventQueue::Event& event, std::function<void()> done) {
  const ByteArrayText* array = event.array ? &*event.array : nullptr;
  const auto script =
      view ? listeners.delivery_script(event.name, event.payload_json, array) : std::nullopt;
  if (!script) {
    if (done) done();
    return;
  }
  if (!array && !done) {
    webkit_web_view_evaluate_javascript(view, script->data(), static_cast<gssize>(script->size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // The array's text goes as the function's argument `t`: the page gets it as a string without
  // running its script parser over it.
  const std::string_view text =
      array ? std::string_view(event.payload_json).substr(array->begin, array->end - array->begin)
            : std::string_view("null");
  call_page(view, *script, text, std::move(done));
}

}  // namespace murvex::shell
