#include "app/invoke_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "app/commands.hpp"
#include "capture/control.hpp"
#include "support/null_app.hpp"

namespace murvex {
namespace {

Services services() {
  Services s;
  s.state = std::make_shared<AppState>("223522");
  s.app = std::make_shared<testing::NullApp>();
  return s;
}

// Runs one call; nullopt when the table does not know the name.
std::optional<Answer> call(const Services& s, std::string command, const char* args_json) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation inv{std::move(command), json::Value::parse(args_json),
                 [promise](Answer a) { promise->set_value(std::move(a)); }};
  if (!invoke_handler(std::move(inv), s)) return std::nullopt;
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return Answer{false, "<timeout>"};
  }
  return future.get();
}

TEST(InvokeHandler, NamesMatchExactly) {
  const auto s = services();
  for (const char* name : {"GET_DEVICE_ID", "get_device_id ", "get_device", " get_device_id",
                           "get_device_idx", "", "plugin:dialog|open", "Send_file"}) {
    EXPECT_FALSE(call(s, name, "{}")) << '"' << name << '"';
  }
  EXPECT_EQ(not_found_text("get_device"), "command get_device not found");
}

TEST(InvokeHandler, ImmediateAnswers) {
  const auto s = services();
  auto id = call(s, "get_device_id", "{}");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->ok);
  EXPECT_EQ(id->body, "\"223522\"");
  // No lister in this build: the empty list, as a failed enumeration answers.
  auto monitors = call(s, "get_monitors", "null");
  ASSERT_TRUE(monitors);
  EXPECT_TRUE(monitors->ok);
  EXPECT_EQ(monitors->body, "[]");
}

struct ArgCase {
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // the value's JSON on success, the exact error text otherwise
};

class ArgumentRules : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentRules, AcceptOrReject) {
  const auto& c = GetParam();
  const auto s = services();
  auto a = call(s, c.command, c.args);
  ASSERT_TRUE(a) << c.command;
  EXPECT_EQ(a->ok, c.ok) << c.command << " " << c.args << " -> " << a->body;
  EXPECT_EQ(a->body, c.answer) << c.command << " " << c.args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentRules,
    ::testing::Values(
        ArgCase{"send_mouse_button", R"({"button":255,"pressed":true})", true, "null"},
        ArgCase{"send_mouse_button", R"({"button":256,"pressed":true})", false,
                "invalid args `button` for command `send_mouse_button`: invalid value: integer "
                "`256`, expected u8"},
        ArgCase{"send_mouse_button", R"({"button":-1,"pressed":true})", false,
                "invalid args `button` for command `send_mouse_button`: invalid value: integer "
                "`-1`, expected u8"},
        ArgCase{"send_mouse_button", R"({"button":1,"pressed":"true"})", false,
                "invalid args `pressed` for command `send_mouse_button`: invalid type: string "
                "\"true\", expected a boolean"},
        ArgCase{"send_mouse_move", R"({"x":-5,"y":0})", true, "null"},
        ArgCase{"send_mouse_move", R"({"x":-2147483648,"y":2147483647})", true, "null"},
        ArgCase{"send_mouse_move", R"({"x":1.5,"y":0})", false,
                "invalid args `x` for command `send_mouse_move`: invalid type: floating point "
                "`1.5`, expected i32"},
        ArgCase{"send_mouse_move", R"({"x":2147483648,"y":0})", false,
                "invalid args `x` for command `send_mouse_move`: invalid value: integer "
                "`2147483648`, expected i32"},
        ArgCase{"send_mouse_move", R"({"x":3000000000,"y":0})", false,
                "invalid args `x` for command `send_mouse_move`: invalid value: integer "
                "`3000000000`, expected i32"},
        ArgCase{"send_mouse_move", R"({"x":1e2,"y":0})", false,
                "invalid args `x` for command `send_mouse_move`: invalid type: floating point "
                "`100.0`, expected i32"},
        ArgCase{"send_mouse_move", R"({"y":0})", false,
                "invalid args `x` for command `send_mouse_move`: command send_mouse_move missing "
                "required key x"},
        ArgCase{"send_mouse_move", R"({"x":null,"y":0})", false,
                "invalid args `x` for command `send_mouse_move`: invalid type: null, expected "
                "i32"},
        ArgCase{"start_screen_capture", R"({"displayIndex":-1})", false,
                "invalid args `displayIndex` for command `start_screen_capture`: invalid value: "
                "integer `-1`, expected u64"},
        ArgCase{"start_screen_capture", R"({"displayIndex":0.5})", false,
                "invalid args `displayIndex` for command `start_screen_capture`: invalid type: "
                "floating point `0.5`, expected u64"},
        ArgCase{"start_screen_capture", R"({"displayIndex":"0"})", false,
                "invalid args `displayIndex` for command `start_screen_capture`: invalid type: "
                "string \"0\", expected u64"},
        ArgCase{"send_mouse_scroll", R"({"deltaX":3,"deltaY":-0.75})", true, "null"},
        ArgCase{"send_mouse_scroll", R"({"deltaY":1})", false,
                "invalid args `deltaX` for command `send_mouse_scroll`: command send_mouse_scroll "
                "missing required key deltaX"},
        ArgCase{"send_mouse_scroll", R"({"deltaX":true,"deltaY":1})", false,
                "invalid args `deltaX` for command `send_mouse_scroll`: invalid type: boolean "
                "`true`, expected f64"},
        ArgCase{"send_key_event",
                R"({"key":"a","code":"KeyA","pressed":true,"modifiers":[true,false,false,true]})",
                true, "null"},
        ArgCase{
            "send_key_event",
            R"({"key":"","code":"","pressed":false,"modifiers":{"ctrl":false,"alt":false,"shift":false,"meta":false},"extra":1})",
            true, "null"},
        ArgCase{"send_key_event",
                R"({"key":"a","code":"KeyA","pressed":true,"modifiers":[true,false,false]})", false,
                "invalid args `modifiers` for command `send_key_event`: invalid length 3, expected "
                "struct KeyModifiers with 4 elements"},
        ArgCase{"send_key_event",
                R"({"key":"a","code":"KeyA","pressed":"true","modifiers":[true,false,false,true]})",
                false,
                "invalid args `pressed` for command `send_key_event`: invalid type: string "
                "\"true\", expected a boolean"},
        ArgCase{
            "send_key_event",
            R"({"key":"a","code":"KeyA","pressed":true,"modifiers":{"ctrl":false,"alt":false,"shift":false}})",
            false, "invalid args `modifiers` for command `send_key_event`: missing field `meta`"},
        ArgCase{"send_file", R"({"path":"/nowhere"})", false,
                "invalid args `fileId` for command `send_file`: command send_file missing "
                "required key fileId"},
        ArgCase{"send_file", R"({"fileId":"f1"})", false,
                "invalid args `path` for command `send_file`: command send_file missing required "
                "key path"},
        // With no connection the file is never looked at.
        ArgCase{"send_file", R"({"fileId":"f1","path":"/does/not/exist"})", true, "null"},
        // Arguments that are not an object count as absent.
        ArgCase{"send_clipboard", R"(["abc"])", false,
                "invalid args `content` for command `send_clipboard`: command send_clipboard "
                "missing required key content"},
        ArgCase{"send_clipboard", R"({"content":"abc"})", true, "null"},
        ArgCase{"get_file_info", R"({"path":7})", false,
                "invalid args `path` for command `get_file_info`: invalid type: integer `7`, "
                "expected a string"},
        ArgCase{"request_screen_refresh", "null", true, "null"},
        ArgCase{"disconnect_peer", "{}", true, "null"},
        ArgCase{"toggle_fullscreen", "{}", true, "null"},
        // The capture and clipboard bodies need the platform, which this build lacks.
        ArgCase{"start_screen_capture", R"({"displayIndex":0})", false,
                "not available in this build"},
        ArgCase{"read_clipboard", "{}", false, "not available in this build"},
        ArgCase{"write_to_clipboard", R"({"content":"x"})", false, "not available in this build"},
        ArgCase{"write_to_clipboard", "{}", false,
                "invalid args `content` for command `write_to_clipboard`: command "
                "write_to_clipboard missing required key content"}));

TEST(ScrollDelta, SaturatingTruncation) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int32_t out;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.5, 0},
      {-0.5, 0},
      {-0.75, 0},
      {3.0, 3},
      {1e10, 2147483647},
      {-1e10, -2147483647 - 1},
      {2147483647.9, 2147483647},
      {-2147483648.9, -2147483647 - 1},
      {inf, 2147483647},
      {-inf, -2147483647 - 1},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::saturate_to_i32(c.in), c.out) << c.in;
}

// A screen that never changes: capture threads idle on "would block".
class StillGrabber final : public capture::Grabber {
  class Still final : public capture::Capturer {
    capture::GrabbedFrame grab() override { return {}; }
  };

 public:
  Result<std::vector<capture::Display>> list_displays() override {
    return std::vector<capture::Display>{{0, 0, 64, 48}};
  }
  Result<std::unique_ptr<capture::Capturer>> create_capturer(const capture::Display&) override {
    return std::unique_ptr<capture::Capturer>(std::make_unique<Still>());
  }
};

// A restart is a stop and a start sent back to back without waiting: it must always leave a
// capture running, whichever worker picks up which call.
TEST(InvokeHandler, CaptureRestartKeepsArrivalOrder) {
  auto s = services();
  s.platform.grabber = std::make_shared<StillGrabber>();
  for (int round = 0; round < 200; ++round) {
    std::vector<std::future<Answer>> answers;
    for (const char* cmd : {"stop_screen_capture", "start_screen_capture"}) {
      auto promise = std::make_shared<std::promise<Answer>>();
      answers.push_back(promise->get_future());
      ASSERT_TRUE(invoke_handler(Invocation{cmd, json::Value::parse(R"({"displayIndex":0})"),
                                            [promise](Answer a) { promise->set_value(a); }},
                                 s));
    }
    for (auto& f : answers) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_TRUE(f.get().ok);
    }
    ASSERT_TRUE(capture::capture_running()) << "round " << round;
  }
  auto stop = call(s, "stop_screen_capture", "{}");
  ASSERT_TRUE(stop && stop->ok);
  EXPECT_FALSE(capture::capture_running());
}

}  // namespace
}  // namespace murvex
