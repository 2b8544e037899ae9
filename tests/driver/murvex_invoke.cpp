// murvex-invoke: the real command table, runtime and bodies behind a headless application
// handle. One JSON request per line on standard input; one line per answer and per event on
// standard output. Exits when input ends and every started command has answered.

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/device_id.hpp"
#include "app/invoke_handler.hpp"
#include "base/allocator.hpp"
#include "base/logging.hpp"
#include "json/depth.hpp"
#include "json/writer.hpp"
#include "platform/host_name.hpp"
#ifdef MURVEX_HAVE_X11
#include "platform/x11/connection.hpp"
#include "platform/x11/platform.hpp"
#endif

namespace {

// Answers and events come from different threads, so this lock keeps each line whole on standard
// output.
std::mutex out_mutex;

// Flushes after every line so a reader waiting on the pipe sees each answer or event as soon as it
// is written.
void write_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class HeadlessApp final : public murvex::AppHandle {
 public:
  // The payload goes in as given, keeping its key order; only the event name is escaped as a JSON
  // string.
  void emit(std::string_view event, std::string payload_json) override {
    std::string line;
    line.reserve(payload_json.size() + event.size() + 24);
    line += "{\"event\":";
    murvex::json::append_string(line, event);
    line += ",\"payload\":";
    line += payload_json;
    line += '}';
    write_line(std::move(line));
  }
  // No window here: toggle_fullscreen answers null.
  std::shared_ptr<murvex::Window> main_window() override { return nullptr; }
};

// Counts commands whose answer has not been written yet.
class Pending {
 public:
  // Called before a command is handed off, so the count is already up when its reply runs and
  // calls done.
  void add() {
    std::lock_guard lock(m_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(m_);
    // Only the step down to zero wakes wait_all.
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A success body is inserted as raw JSON, an error body as an escaped string: {false, "x"} with id
// 3 gives {"id":3,"ok":false,"error":"x"}.
std::string answer_line(const std::string& id_json, const murvex::Answer& a) {
  std::string line = "{\"id\":" + id_json;
  if (a.ok) {
    line += ",\"ok\":true,\"value\":";
    line += a.body;
  } else {
    line += ",\"ok\":false,\"error\":";
    murvex::json::append_string(line, a.body);
  }
  line += '}';
  return line;
}

}  // namespace

int main() {
  murvex::tune_allocator();
  murvex::logging::install();
  murvex::Services services;
  services.state =
      std::make_shared<murvex::AppState>(murvex::device_id_for(murvex::platform::host_name()));
  services.app = std::make_shared<HeadlessApp>();
#ifdef MURVEX_HAVE_X11
  murvex::platform::x11::install_error_handlers();
  services.platform = murvex::platform::x11::make_platform();
#endif

  Pending pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer at all.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Checked before parsing so an overly deep request never reaches the parser; its id cannot be
    // read, so the answer carries a null id.
    if (murvex::json::nests_deeper_than(line, murvex::json::kMaxDepth)) {
      write_line(
          answer_line("null", {false, "request nests deeper than " +
                                          std::to_string(murvex::json::kMaxDepth) + " levels"}));
      continue;
    }
    // Parses without throwing; bad text yields a discarded value instead.
    auto request = murvex::json::Value::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      write_line(answer_line("null", {false, "request is not a JSON object"}));
      continue;
    }
    // The id is echoed as its JSON text, so a number or string id comes back unchanged.
    const std::string id = request.contains("id") ? request["id"].dump() : "null";
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      write_line(answer_line(id, {false, "request has no \"cmd\" text"}));
      continue;
    }
    murvex::Invocation call;
    call.command = cmd->get<std::string>();
    if (auto args = request.find("args"); args != request.end()) call.args = std::move(*args);
    // The reply may run on another thread; it captures the pending counter by reference, which
    // stays valid because main waits for every reply before exiting.
    call.reply = [id, &pending](murvex::Answer a) {
      write_line(answer_line(id, a));
      pending.done();
    };
    pending.add();
    const std::string name = call.command;
    // False means no handler took the call, so its reply never runs and done is called here
    // instead.
    if (!murvex::invoke_handler(std::move(call), services)) {
      write_line(answer_line(id, {false, murvex::not_found_text(name)}));
      pending.done();
    }
  }
  pending.wait_all();
  // _exit skips stdio flushing, so the buffer is flushed here first.
  std::fflush(stdout);
  // Capture threads and network tasks end with the process, as in the program.
  _exit(0);
}
