#pragma once
// A scripted grabber and a recording application handle for the capture tests.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "capture/grabber.hpp"

namespace murvex::capture::testing {

struct Emitted {
  std::string event;
  std::string payload;
  std::optional<ByteArrayText> array = std::nullopt;  // where the emitter said its array lies
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    record({std::string(event), std::move(payload_json)});
  }
  void emit_with_array(std::string_view event, std::string payload_json,
                       const ByteArrayText& array) override {
    record({std::string(event), std::move(payload_json), array});
  }
  std::shared_ptr<Window> main_window() override { return nullptr; }

  size_t count() {
    std::lock_guard lock(mutex_);
    return emitted_.size();
  }
  std::vector<Emitted> all() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Called under the recorder's lock, on the emitting thread.
  std::function<void(const Emitted&)> on_emit;

 private:
  void record(Emitted e) {
    std::lock_guard lock(mutex_);
    emitted_.push_back(std::move(e));
    if (on_emit) on_emit(emitted_.back());
  }

  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

inline Display rect(int32_t left, int32_t top, uint32_t width, uint32_t height) {
  return {left, top, left + static_cast<int32_t>(width), top + static_cast<int32_t>(height)};
}

// What a grab gives: its kind, the error text, and how many bytes the frame is cut short.
struct Step {
  Step() = default;
  Step(GrabbedFrame::Status s, std::string e = {}, size_t short_bytes = 0)
      : status(s), error(std::move(e)), short_by(short_bytes) {}
  GrabbedFrame::Status status = GrabbedFrame::Status::Frame;
  std::string error;
  size_t short_by = 0;
};

class FakeGrabber : public Grabber {
 public:
  std::vector<Display> displays{rect(0, 0, 64, 48)};
  std::string list_error;    // non-empty: list_displays fails with it
  std::string create_error;  // non-empty: create_capturer fails with it
  size_t pitch_extra = 0;
  // The n-th grab (from 0) of a capturer; default: a frame every time.
  std::function<Step(int n)> script;
  // Runs inside every grab, before the step (tests advance a fake clock here).
  std::function<void()> on_grab;

  std::atomic<int> live{0};
  std::atomic<int> most_live{0};  // the largest number of capturers alive at once
  std::atomic<int> list_calls{0};
  std::atomic<int> created_count{0};
  std::atomic<int> create_attempts{0};  // counted once the error text was read

  Result<std::vector<Display>> list_displays() override {
    ++list_calls;
    if (!list_error.empty()) return error(list_error);
    return displays;
  }

  Result<std::unique_ptr<Capturer>> create_capturer(const Display& d) override {
    const std::string failure = create_error;
    ++create_attempts;
    if (!failure.empty()) return error(failure);
    {
      std::lock_guard lock(mutex_);
      created_.push_back(d);
    }
    ++created_count;
    std::unique_ptr<Capturer> c(new FakeCapturer(*this, d));
    return c;
  }

  std::vector<Display> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // Displays of the capturers alive now.
  std::vector<Display> alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }

 private:
  class FakeCapturer : public Capturer {
   public:
    FakeCapturer(FakeGrabber& g, const Display& d) : g_(g), d_(d) {
      const size_t w = static_cast<size_t>(d.right - d.left);
      const size_t h = static_cast<size_t>(d.bottom - d.top);
      pitch_ = w * 4 + g.pitch_extra;
      pixels_.resize(pitch_ * h);
      for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<uint8_t>(i * 7);
      const int now = ++g_.live;
      int most = g_.most_live.load();
      while (now > most && !g_.most_live.compare_exchange_weak(most, now)) {
      }
      std::lock_guard lock(g_.mutex_);
      g_.alive_.push_back(d_);
    }
    ~FakeCapturer() override {
      {
        std::lock_guard lock(g_.mutex_);
        for (auto it = g_.alive_.begin(); it != g_.alive_.end(); ++it) {
          if (it->left == d_.left && it->top == d_.top && it->right == d_.right) {
            g_.alive_.erase(it);
            break;
          }
        }
      }
      --g_.live;
    }
    GrabbedFrame grab() override {
      if (g_.on_grab) g_.on_grab();
      const Step s = g_.script ? g_.script(n_++) : Step{};
      GrabbedFrame f;
      f.status = s.status;
      f.error = s.error;
      if (s.status == GrabbedFrame::Status::Frame) {
        f.data = pixels_.data();
        f.size = pixels_.size() - std::min(s.short_by, pixels_.size());
        f.pitch = pitch_;
      }
      return f;
    }

   private:
    FakeGrabber& g_;
    Display d_;
    size_t pitch_ = 0;
    std::vector<uint8_t> pixels_;
    int n_ = 0;
  };

  std::mutex mutex_;
  std::vector<Display> created_;
  std::vector<Display> alive_;
};

}  // namespace murvex::capture::testing
