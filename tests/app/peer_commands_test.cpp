// What the peer commands put on the wire, read back from the network task's encoded bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/invoke_handler.hpp"
#include "support/wire.hpp"

namespace murvex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::WireLog;
using testing::WireMessage;

// Counts "file-progress" events; drops the rest.
class ProgressCounter final : public AppHandle {
 public:
  // Only "file-progress" counts. The counter is atomic because the test polls it while `send_file`
  // is still running.
  void emit(std::string_view event, std::string) override {
    if (event == "file-progress") progress.fetch_add(1);
  }
  std::shared_ptr<Window> main_window() override { return nullptr; }
  std::atomic<size_t> progress{0};
};

class PeerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every message the network task encodes goes into `wire`, which the tests read back in order.
    services.state = std::make_shared<AppState>("223522");
    services.app = app;
    services.state->peer_connection.encoded_sink = wire.sink();
  }

  // Returns the future without waiting, so a test can act while the command is still running. The
  // promise is shared so the answer callback stays valid after this frame returns. The test fails
  // if `invoke_handler` returns false.
  std::future<Answer> start(std::string command, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation inv{std::move(command), json::Value::parse(args_json),
                   [promise](Answer a) { promise->set_value(std::move(a)); }};
    EXPECT_TRUE(invoke_handler(std::move(inv), services));
    return future;
  }

  // The call's answer: "null", or the error text behind "error: ".
  std::string call(std::string command, const std::string& args_json) {
    auto future = start(std::move(command), args_json);
    // A command that never answers yields "<timeout>", which fails the caller's comparison with
    // "null" instead of hanging the suite.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<timeout>";
    const Answer a = future.get();
    return a.ok ? a.body : "error: " + a.body;
  }

  std::shared_ptr<ProgressCounter> app = std::make_shared<ProgressCounter>();
  Services services;
  WireLog wire;
};

// From the cases: scroll deltas are truncated toward zero and clamped to int32 (1.9 gives 1, -3e12
// gives -2147483648). Array modifiers read as ctrl, alt, shift, meta and are always written in
// that order. Clipboard text goes out as its UTF-8 bytes ("é" is 195,169).
struct WireCase {
  const char* command;
  const char* args;
  const char* json;
};

// Every field differs from the one it could be swapped with in at least one case.
const WireCase kWireCases[] = {
    {"send_mouse_move", R"({"x":10,"y":-5})", R"({"Input":{"MouseMove":{"x":10,"y":-5}}})"},
    {"send_mouse_move", R"({"x":-2147483648,"y":2147483647})",
     R"({"Input":{"MouseMove":{"x":-2147483648,"y":2147483647}}})"},
    {"send_mouse_button", R"({"button":3,"pressed":true})",
     R"({"Input":{"MouseButton":{"button":3,"pressed":true}}})"},
    {"send_mouse_button", R"({"button":255,"pressed":false})",
     R"({"Input":{"MouseButton":{"button":255,"pressed":false}}})"},
    {"send_mouse_scroll", R"({"deltaX":1.9,"deltaY":-3e12})",
     R"({"Input":{"MouseScroll":{"delta_x":1,"delta_y":-2147483648}}})"},
    {"send_mouse_scroll", R"({"deltaX":-7,"deltaY":120})",
     R"({"Input":{"MouseScroll":{"delta_x":-7,"delta_y":120}}})"},
    {"send_key_event",
     R"({"key":"a","code":"KeyA","pressed":true,)"
     R"("modifiers":{"ctrl":true,"alt":false,"shift":false,"meta":false}})",
     R"({"Input":{"Key":{"key":"a","code":"KeyA","pressed":true,)"
     R"("modifiers":{"ctrl":true,"alt":false,"shift":false,"meta":false}}}})"},
    {"send_key_event",
     R"({"key":"Enter","code":"NumpadEnter","pressed":false,)"
     R"("modifiers":{"meta":false,"shift":false,"alt":true,"ctrl":false}})",
     R"({"Input":{"Key":{"key":"Enter","code":"NumpadEnter","pressed":false,)"
     R"("modifiers":{"ctrl":false,"alt":true,"shift":false,"meta":false}}}})"},
    {"send_key_event",
     R"({"key":"\"","code":"Quote","pressed":true,"modifiers":[false,false,true,false]})",
     R"({"Input":{"Key":{"key":"\"","code":"Quote","pressed":true,)"
     R"("modifiers":{"ctrl":false,"alt":false,"shift":true,"meta":false}}}})"},
    {"send_key_event",
     R"({"key":"","code":"MetaLeft","pressed":true,"modifiers":[false,false,false,true]})",
     R"({"Input":{"Key":{"key":"","code":"MetaLeft","pressed":true,)"
     R"("modifiers":{"ctrl":false,"alt":false,"shift":false,"meta":true}}}})"},
    {"request_screen_refresh", "{}", R"("RefreshRequest")"},
    {"send_clipboard", R"({"content":"hi\"\u00e9"})",
     R"({"Clipboard":{"content_type":"Text","data":[104,105,34,195,169]}})"},
    {"send_clipboard", R"({"content":""})", R"({"Clipboard":{"content_type":"Text","data":[]}})"},
};

TEST_F(PeerCommands, EachCommandSendsItsMessage) {
  // Without this connection the messages go nowhere, so each expected message is tagged with peer
  // "p1".
  ASSERT_EQ(call("connect_to_peer", R"({"peerId":"p1"})"), "null");
  std::vector<WireMessage> expected;
  for (const auto& c : kWireCases) {
    ASSERT_EQ(call(c.command, c.args), "null") << c.command << " " << c.args;
    expected.push_back({"p1", c.json});
  }
  // One call answered before the next: the messages keep the calls' order.
  EXPECT_THAT(wire.when_count(expected.size()), ElementsAreArray(expected));
}

// Formats a value as 16 zero-padded lowercase hex digits; 65536 gives "0000000000010000".
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST_F(PeerCommands, SendFileFinishesOnItsChannelAfterADisconnect) {
  // More chunks than the channel holds, so the transfer is still reading when the link goes.
  constexpr size_t kChunk = 65536;
  // 110 full chunks plus 7 bytes make 111 FileChunk messages, the last one 7 bytes long.
  constexpr size_t kChunks = 110;
  // The process id keeps concurrent test runs from sharing the file.
  const fs::path path =
      fs::temp_directory_path() / ("murvex-peer-commands-" + std::to_string(::getpid()));
  network::Bytes content(kChunks * kChunk + 7);
  // The pattern changes with position, so a chunk sent at the wrong offset fails to match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 999);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
  // Deletes the file when the test leaves, even when an ASSERT returns early.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{path};

  ASSERT_EQ(call("connect_to_peer", R"({"peerId":"p1"})"), "null");
  // The task stops at FileStart; the transfer fills the channel behind it and waits.
  wire.hold_at(1);
  auto sending = start("send_file", R"({"fileId":"f1","path":")" + path.string() + "\"}");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 2 ms until the transfer has filled the channel, or until 30 s have passed.
  while (app->progress < network::kChannelCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exactly the capacity: the transfer is blocked, not finished. The next check confirms
  // `send_file` has not answered yet.
  ASSERT_EQ(app->progress, network::kChannelCapacity);
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The disconnect comes while the transfer is still blocked on the full channel.
  EXPECT_EQ(call("disconnect_peer", "{}"), "null");
  // No connection now: this goes nowhere.
  EXPECT_EQ(call("send_mouse_move", R"({"x":1,"y":2})"), "null");
  // Releasing the wire lets the task drain. All chunks are still expected to reach "p1" despite
  // the disconnect.
  wire.release();
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Answer answer = sending.get();
  EXPECT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, "null");

  // The name is the file name only, and the size is 110 * 65536 + 7 = 7208967.
  std::vector<WireMessage> expected{
      {"p1", R"({"FileStart":{"id":"f1","name":")" + path.filename().string() + R"(","size":)" +
                 std::to_string(content.size()) + R"(,"mime_type":null}})"}};
  // Offsets step by 65536. The last step has n = 7208967 - 7208960 = 7.
  for (size_t offset = 0; offset < content.size(); offset += kChunk) {
    const size_t n = std::min(kChunk, content.size() - offset);
    const network::ProtocolMessage chunk = network::FileChunk{
        "f1", offset, network::Bytes(content.begin() + offset, content.begin() + offset + n)};
    // Chunk text is built through `to_json` because its byte array is too long to write out.
    expected.push_back({"p1", network::to_json(chunk).value()});
  }
  expected.push_back(
      {"p1", R"({"FileEnd":{"id":"f1","checksum":")" + hex16(content.size()) + R"("}})"});
  const auto got = wire.when_count(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The chunks' texts are long; say which one differs rather than print them.
    EXPECT_TRUE(got[i] == expected[i])
        << "message " << i << " of " << got.size() << ": " << got[i].json.substr(0, 80);
  }
  // 111 progress events, one per FileChunk message.
  EXPECT_EQ(app->progress, kChunks + 1);
}

}  // namespace
}  // namespace murvex
