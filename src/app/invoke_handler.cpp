#include "app/invoke_handler.hpp"

#include <boost/asio/strand.hpp>
#include "app/commands.hpp"

#include "runtime/runtime.hpp"

namespace murvex {

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

namespace {

// The page restarts a capture as a stop followed by a start, neither awaited. Run in any order,
// the stop could end the new capture, so the two capture commands run one at a time in the
// order they arrived. Their bodies never wait, so nothing queues behind them for long.
boost::asio::strand<runtime::Executor>& capture_strand() {
  static auto strand = boost::asio::make_strand(runtime::workers().get_executor());
  return strand;
}

bool is_capture_command(std::string_view name) {
  return name == "start_screen_capture" || name == "stop_screen_capture";
}

}  // namespace

bool invoke_handler(Invocation call, const Services& services) {
  // Exact, byte-for-byte names: no trimming, no case folding, no prefixes.
  if (call.command == "get_device_id") {
    call.reply(commands::get_device_id(services));
    return true;
  }
  if (call.command == "get_monitors") {
    call.reply(commands::get_monitors(services));
    return true;
  }
  const commands::Task task = commands::find_task(call.command);
  if (task == nullptr) return false;
  const bool in_order = is_capture_command(call.command);
  auto run = [](Invocation call, Services services,
                commands::Task task) -> boost::asio::awaitable<void> {
    Answer answer = co_await task(call.command, call.args, services);
    call.reply(std::move(answer));
  }(std::move(call), services, task);
  if (in_order) {
    boost::asio::co_spawn(capture_strand(), std::move(run), runtime::end_task);
  } else {
    runtime::spawn(std::move(run));
  }
  return true;
}

}  // namespace murvex
