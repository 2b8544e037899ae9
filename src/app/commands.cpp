/*
 * Carries out the page's commands against the shared state and the platform pieces. Each task
 * reads its arguments through MURVEX_ARG, which ends the coroutine with the reader's error at the
 * first bad one, so later arguments and platform checks are never reached. Input and clipboard
 * commands then build a ProtocolMessage and pass it to send, which turns the peer send's result
 * into null or its error text. kTasks maps names to tasks for find_task; get_device_id and
 * get_monitors answer without a coroutine.
 */
#include "app/commands.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "capture/capture.hpp"
#include "clipboard/clipboard.hpp"
#include "json/writer.hpp"
#include "network/peer.hpp"
#include "transfer/transfer.hpp"

namespace murvex::commands {
namespace {

using boost::asio::awaitable;
using json::read_arg;
using json::Value;

// Reads one page argument or ends the command with the rejection.
#define MURVEX_ARG(var, key, reader)                     \
  auto var##_arg = read_arg(command, args, key, reader); \
  if (!var##_arg) co_return failure(var##_arg.error());  \
  auto var = std::move(var##_arg).value()

// Messages are built as named values before they go into a coroutine: GCC 12 mishandles a
// temporary converted into a coroutine's by-value parameter (the frame's copy is freed twice).
awaitable<Answer> send(const Services& s, network::ProtocolMessage& message) {
  // The message is moved out of the caller's named value, so the caller must not use it
  // afterwards.
  co_return answer_from(
      co_await network::send_to_peer(s.state->peer_connection, std::move(message)));
}

awaitable<Answer> toggle_fullscreen(std::string_view, const Value&, const Services& s) {
  const auto window = s.app->main_window();
  // Having no main window is not an error: the page gets null and nothing changes.
  if (!window) co_return null_answer();
  const auto fullscreen = window->is_fullscreen();
  // The current state is read first so that the new one is its opposite; if the read fails,
  // nothing is set.
  if (!fullscreen) co_return failure(fullscreen.error());
  co_return answer_from(window->set_fullscreen(!fullscreen.value()));
}

awaitable<Answer> start_screen_capture(std::string_view command, const Value& args,
                                       const Services& s) {
  // The argument is read before the grabber check, so a bad displayIndex is reported even in a
  // build without capture.
  MURVEX_ARG(display_index, "displayIndex", json::read_u64);
  if (!s.platform.grabber) co_return failure(std::string(kNotAvailable));
  co_return answer_from(
      capture::start_screen_capture(s.state->capture, s.app, s.platform.grabber, display_index));
}

awaitable<Answer> stop_screen_capture(std::string_view, const Value&, const Services& s) {
  if (!s.platform.grabber) co_return failure(std::string(kNotAvailable));
  // The answer is null whatever capture state there was.
  capture::stop_screen_capture(s.state->capture);
  co_return null_answer();
}

awaitable<Answer> connect_to_peer(std::string_view command, const Value& args, const Services& s) {
  MURVEX_ARG(peer_id, "peerId", json::read_string);
  // The page gets null once the connect returns, whatever it did; nothing from it is reported.
  co_await network::connect_to_peer(s.state->peer_connection, s.app, std::move(peer_id));
  co_return null_answer();
}

awaitable<Answer> disconnect_peer(std::string_view, const Value&, const Services& s) {
  co_await network::disconnect_peer(s.state->peer_connection);
  co_return null_answer();
}

awaitable<Answer> send_mouse_move(std::string_view command, const Value& args, const Services& s) {
  MURVEX_ARG(x, "x", json::read_i32);
  MURVEX_ARG(y, "y", json::read_i32);
  network::ProtocolMessage message = network::Input{network::MouseMove{x, y}};
  co_return co_await send(s, message);
}

awaitable<Answer> send_mouse_button(std::string_view command, const Value& args,
                                    const Services& s) {
  MURVEX_ARG(button, "button", json::read_u8);
  MURVEX_ARG(pressed, "pressed", json::read_bool);
  network::ProtocolMessage message = network::Input{network::MouseButton{button, pressed}};
  co_return co_await send(s, message);
}

awaitable<Answer> send_mouse_scroll(std::string_view command, const Value& args,
                                    const Services& s) {
  MURVEX_ARG(delta_x, "deltaX", json::read_f64);
  MURVEX_ARG(delta_y, "deltaY", json::read_f64);
  network::ProtocolMessage message =
      network::Input{network::MouseScroll{saturate_to_i32(delta_x), saturate_to_i32(delta_y)}};
  co_return co_await send(s, message);
}

awaitable<Answer> send_key_event(std::string_view command, const Value& args, const Services& s) {
  MURVEX_ARG(key, "key", json::read_string);
  MURVEX_ARG(code, "code", json::read_string);
  MURVEX_ARG(pressed, "pressed", json::read_bool);
  MURVEX_ARG(modifiers, "modifiers", network::read_key_modifiers);
  network::ProtocolMessage message =
      network::Input{network::Key{std::move(key), std::move(code), pressed, modifiers}};
  co_return co_await send(s, message);
}

awaitable<Answer> request_screen_refresh(std::string_view, const Value&, const Services& s) {
  network::ProtocolMessage message = network::RefreshRequest{};
  co_return co_await send(s, message);
}

awaitable<Answer> read_clipboard(std::string_view, const Value&, const Services& s) {
  if (!s.platform.clipboard) co_return failure(std::string(kNotAvailable));
  auto text = clipboard::get_clipboard_text(*s.platform.clipboard);
  if (!text) co_return failure(text.error());
  // json::quote makes the text a JSON string literal, because an ok body must be JSON.
  co_return Answer{true, json::quote(text.value())};
}

awaitable<Answer> write_to_clipboard(std::string_view command, const Value& args,
                                     const Services& s) {
  MURVEX_ARG(content, "content", json::read_string);
  if (!s.platform.clipboard) co_return failure(std::string(kNotAvailable));
  co_return answer_from(clipboard::set_clipboard_text(*s.platform.clipboard, content));
}

awaitable<Answer> send_clipboard(std::string_view command, const Value& args, const Services& s) {
  MURVEX_ARG(content, "content", json::read_string);
  network::ProtocolMessage message = network::Clipboard{
      network::ClipboardContentType::Text, network::Bytes(content.begin(), content.end())};
  co_return co_await send(s, message);
}

awaitable<Answer> get_file_info(std::string_view command, const Value& args, const Services&) {
  MURVEX_ARG(path, "path", json::read_string);
  const auto info = co_await transfer::file_info(std::move(path));
  if (!info) co_return failure(info.error());
  co_return Answer{true, transfer::to_json(info.value())};
}

awaitable<Answer> send_file(std::string_view command, const Value& args, const Services& s) {
  MURVEX_ARG(file_id, "fileId", json::read_string);
  MURVEX_ARG(path, "path", json::read_string);
  // One sender for the whole transfer: it finishes on the channel it started on.
  auto tx = network::current_sender(s.state->peer_connection);
  // With no channel to send on, the call answers null without starting a transfer.
  if (!tx) co_return null_answer();
  co_return answer_from(
      co_await transfer::stream_file(s.app, std::move(file_id), std::move(path), std::move(*tx)));
}

#undef MURVEX_ARG

struct Entry {
  std::string_view name;
  Task task;
};

// The size must equal the number of entries. More entries fail to compile; fewer leave slots with
// an empty name and a null task, which find_task would hand back as null.
constexpr std::array<Entry, 15> kTasks{{
    {"toggle_fullscreen", toggle_fullscreen},
    {"start_screen_capture", start_screen_capture},
    {"stop_screen_capture", stop_screen_capture},
    {"connect_to_peer", connect_to_peer},
    {"disconnect_peer", disconnect_peer},
    {"send_mouse_move", send_mouse_move},
    {"send_mouse_button", send_mouse_button},
    {"send_mouse_scroll", send_mouse_scroll},
    {"send_key_event", send_key_event},
    {"request_screen_refresh", request_screen_refresh},
    {"read_clipboard", read_clipboard},
    {"write_to_clipboard", write_to_clipboard},
    {"send_clipboard", send_clipboard},
    {"get_file_info", get_file_info},
    {"send_file", send_file},
}};

}  // namespace

Answer get_device_id(const Services& services) {
  return Answer{true, json::quote(services.state->device_id)};
}

Answer get_monitors(const Services& services) {
  // A missing lister and a failed enumeration both answer an empty array, so the page cannot tell
  // either from having no displays.
  if (!services.platform.monitors) return Answer{true, "[]"};
  const auto list = services.platform.monitors->list();
  return Answer{true, list ? monitors_to_json(*list) : "[]"};
}

Task find_task(std::string_view command) {
  // This is a linear scan with exact comparison, and the first match wins.
  for (const auto& e : kTasks) {
    if (e.name == command) return e.task;
  }
  return nullptr;
}

int32_t saturate_to_i32(double v) {
  // NaN is handled first because every comparison with it is false, and casting it to an integer
  // is undefined.
  if (std::isnan(v)) return 0;
  // Clamping before the cast keeps the cast defined: 2.5e9 gives 2147483647, and -7.9 truncates to
  // -7.
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace murvex::commands
