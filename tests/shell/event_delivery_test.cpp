// Events on their way to the page: stale frames are replaced, at most two are in the page, a
// frame the page never finishes holds nothing back for long, and other events never wait for
// frames.

#include "shell/event_delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_display.hpp"
#include "shell/main_thread.hpp"

namespace murvex::shell {
namespace {

using namespace std::chrono_literals;

void run_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main loop until `done` holds, or gives up after `limit`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void post_from_worker(MainThreadEvents& events, const std::string& name,
                      const std::string& payload) {
  std::thread([&] { events.post(name, payload); }).join();
  run_loop();
}

// A worker emits while the main loop is busy: the frames it had no time for are replaced by the
// newest, every other event arrives, in order.
TEST(MainThreadEvents, DropStaleFramesOnlyWhileTheMainLoopIsBlocked) {
  ASSERT_TRUE(is_main_thread());
  std::vector<std::pair<std::string, std::string>> delivered;
  MainThreadEvents events([&](const EventQueue::Event& e, std::function<void()> done) {
    EXPECT_TRUE(is_main_thread());
    EXPECT_EQ(static_cast<bool>(done), e.name == kFrameEvent);
    delivered.emplace_back(e.name, e.payload_json);
    if (done) done();
  });
  constexpr int kFrames = 300;
  std::thread worker([&] {
    for (int i = 0; i < kFrames; ++i) {
      events.post("screen-frame", std::to_string(i));
      if (i % 10 == 0) events.post("file-progress", std::to_string(i));
    }
  });
  worker.join();  // the main loop does not run meanwhile
  EXPECT_EQ(events.pending(), kFrames / 10 + 1u);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(events.pending(), 0u);
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < kFrames; i += 10) want.emplace_back("file-progress", std::to_string(i));
  want.emplace_back("screen-frame", std::to_string(kFrames - 1));
  EXPECT_EQ(delivered, want);

  // With the loop running, no frame is lost.
  delivered.clear();
  for (int i = 0; i < 5; ++i) {
    std::thread([&] { events.post("screen-frame", std::to_string(i)); }).join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  EXPECT_EQ(delivered.size(), 5u);
}

// The page is slow: while it runs two frames, the next ones wait (the newest wins) and other
// events before them still go; each frame's end lets one more go.
TEST(MainThreadEvents, AThirdFrameWaitsUntilThePageHasRunOne) {
  std::vector<std::string> delivered;
  std::vector<std::function<void()>> page_done;
  MainThreadEvents events([&](const EventQueue::Event& e, std::function<void()> done) {
    delivered.push_back(e.payload_json);
    if (done) page_done.push_back(std::move(done));
  });
  const auto run_loop = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  const auto post_from_worker = [&](const char* name, const char* payload) {
    std::thread([&] { events.post(name, payload); }).join();
    run_loop();
  };
  post_from_worker("screen-frame", "f1");
  post_from_worker("file-progress", "a");
  post_from_worker("screen-frame", "f2");
  ASSERT_EQ(page_done.size(), 2u);
  post_from_worker("screen-frame", "f3");
  post_from_worker("screen-frame", "f4");
  EXPECT_EQ(delivered, (std::vector<std::string>{"f1", "a", "f2"}));
  EXPECT_EQ(events.pending(), 1u);
  // The second frame finishing first lets the newest go just the same.
  std::exchange(page_done[1], nullptr)();
  run_loop();
  EXPECT_EQ(delivered, (std::vector<std::string>{"f1", "a", "f2", "f4"}));
  EXPECT_EQ(events.pending(), 0u);
  // Ends with nothing waiting deliver nothing.
  std::exchange(page_done[0], nullptr)();
  std::exchange(page_done[2], nullptr)();
  run_loop();
  EXPECT_EQ(delivered.size(), 4u);
  post_from_worker("screen-frame", "f5");
  EXPECT_EQ(delivered.back(), "f5");
}

// The page never finishes its frames: once the bound has passed for one, the next goes, and the
// file events that come meanwhile go at once.
TEST(MainThreadEvents, FramesThePageNeverFinishesHoldNothingBack) {
  std::vector<std::string> delivered;
  std::vector<std::function<void()>> never_called;
  MainThreadEvents events(
      [&](const EventQueue::Event& e, std::function<void()> done) {
        delivered.push_back(e.payload_json);
        if (done) never_called.push_back(std::move(done));
      },
      kFramesInFlight, 50ms);
  post_from_worker(events, "screen-frame", "1");
  post_from_worker(events, "screen-frame", "2");
  post_from_worker(events, "screen-frame", "3");
  ASSERT_EQ(delivered, (std::vector<std::string>{"1", "2"}));
  post_from_worker(events, "file-progress", "p");
  post_from_worker(events, "file-complete", "c");
  EXPECT_EQ(delivered, (std::vector<std::string>{"1", "2", "p", "c"}))
      << "file events waited behind a held frame";
  EXPECT_EQ(events.pending(), 1u);
  EXPECT_TRUE(run_until([&] { return delivered.size() == 5; })) << "the held frame never went";
  EXPECT_EQ(delivered.back(), "3");
  for (int i = 4; i <= 8; ++i) {
    const std::string frame = std::to_string(i);
    post_from_worker(events, "screen-frame", frame);
    EXPECT_TRUE(run_until([&] { return delivered.back() == frame; })) << "frame " << i;
  }
}

// A frame's end counts once however often it comes: the bound and a late call both end it.
TEST(MainThreadEvents, AFramesEndCountsOnce) {
  std::vector<std::string> delivered;
  std::vector<std::function<void()>> page_done;
  MainThreadEvents events(
      [&](const EventQueue::Event& e, std::function<void()> done) {
        delivered.push_back(e.payload_json);
        if (done) page_done.push_back(std::move(done));
      },
      kFramesInFlight, std::chrono::hours(1));
  post_from_worker(events, "screen-frame", "f1");
  post_from_worker(events, "screen-frame", "f2");
  ASSERT_EQ(page_done.size(), 2u);
  page_done[0]();
  page_done[0]();
  run_loop();
  post_from_worker(events, "screen-frame", "f3");
  post_from_worker(events, "screen-frame", "f4");
  EXPECT_EQ(delivered, (std::vector<std::string>{"f1", "f2", "f3"}))
      << "a second end made room for a third frame";
  EXPECT_EQ(events.pending(), 1u);
  page_done[1]();
  run_loop();
  EXPECT_EQ(delivered.back(), "f4");
}

// The real web view: frames go as asynchronous page calls that fail, never complete, or are
// cut off by a reload, and the events keep flowing all the same.
class PageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::gtk_on_xvfb());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    load();
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    run_loop();
  }

  void load() {
    loaded_ = false;
    const gulong id = g_signal_connect(
        view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
          if (e == WEBKIT_LOAD_FINISHED) static_cast<PageCalls*>(self)->loaded_ = true;
        }),
        this);
    webkit_web_view_load_html(view_, "<html><body>page</body></html>", nullptr);
    ASSERT_TRUE(run_until([&] { return loaded_; })) << "the page did not load";
    g_signal_handler_disconnect(view_, id);
  }

  // The page's value of a number expression.
  double page_number(const char* expression) {
    struct Result {
      bool done = false;
      double value = -1;
    } result;
    webkit_web_view_evaluate_javascript(
        view_, expression, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* r, gpointer data) {
          auto* out = static_cast<Result*>(data);
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), r, nullptr);
          if (v) {
            out->value = jsc_value_to_double(v);
            g_object_unref(v);
          }
          out->done = true;
        },
        &result);
    EXPECT_TRUE(run_until([&] { return result.done; }));
    return result.value;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

TEST_F(PageCalls, FramesKeepFlowingWhateverBecomesOfTheirCalls) {
  constexpr const char* kCount = "window.seen = (window.seen || 0) + 1;";
  const struct {
    const char* name;
    std::string body;
    std::chrono::milliseconds bound;
    bool reload;  // after the second frame
  } cases[] = {
      {"the call completes", kCount, std::chrono::hours(1), false},
      {"the call fails", std::string(kCount) + "throw new Error('a listener failed');",
       std::chrono::hours(1), false},
      {"the call never completes", std::string(kCount) + "return new Promise(function () {});",
       100ms, false},
      // WebKit ends the calls of a page that goes away.
      {"the page reloads while its calls are pending",
       std::string(kCount) + "return new Promise(function () {});", std::chrono::hours(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    int frames = 0, others = 0;
    MainThreadEvents events(
        [&](const EventQueue::Event& e, std::function<void()> done) {
          if (!done) {
            ++others;
            webkit_web_view_evaluate_javascript(view_, "window.others = (window.others || 0) + 1",
                                                -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return;
          }
          ++frames;
          call_page(view_, c.body, e.payload_json, std::move(done));
        },
        kFramesInFlight, c.bound);
    int in_this_page = 0;
    for (int i = 1; i <= 4; ++i) {
      post_from_worker(events, "screen-frame", std::to_string(i));
      EXPECT_TRUE(run_until([&] { return frames == i; })) << "frame " << i << " never went";
      ++in_this_page;
      EXPECT_TRUE(run_until([&] { return page_number("window.seen | 0") == in_this_page; }))
          << "frame " << i << " never reached the page";
      // A file event meanwhile goes at once, frames stuck or not.
      post_from_worker(events, "file-progress", "{}");
      EXPECT_EQ(others, i);
      if (c.reload && i == 2) {
        load();
        in_this_page = 0;
      }
    }
    EXPECT_EQ(page_number("window.others | 0"), c.reload ? 2 : 4);
  }
}

}  // namespace
}  // namespace murvex::shell
