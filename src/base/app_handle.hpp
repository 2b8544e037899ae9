#pragma once
// What the core sees of the shell: events to the page and the window "main".
// The GTK shell and the headless driver each implement it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace murvex {

class Window {
 public:
  virtual ~Window() = default;
  // Asks the event-loop thread; the caller waits for the answer.
  virtual Result<bool> is_fullscreen() = 0;
  // Hands the change to the event-loop thread; does not wait for it to take effect.
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
};

// A payload's byte array that can reach the page as text: payload[begin, end) is "[...]" of
// `count` numbers, written exactly as the page's JSON.stringify writes the parsed array.
struct ByteArrayText {
  std::string key;
  size_t begin = 0;
  size_t end = 0;
  size_t count = 0;
  bool operator==(const ByteArrayText&) const = default;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Delivers `payload_json` (a complete JSON text) to every web view's listeners of `event`.
  // Callable from any thread; failures are not reported.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // As emit, for a payload whose top-level byte array the caller wrote and so knows where it
  // lies: a shell that hands such arrays over as text need not look for it.
  virtual void emit_with_array(std::string_view event, std::string payload_json,
                               const ByteArrayText& array) {
    (void)array;
    emit(event, std::move(payload_json));
  }
  // The window created together with the web view labelled "main", or null when there is none.
  virtual std::shared_ptr<Window> main_window() = 0;
};

}  // namespace murvex
