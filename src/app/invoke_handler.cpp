#include "app/invoke_handler.hpp"

#include "app/commands.hpp"
#include "runtime/runtime.hpp"

namespace murvex {

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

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
  runtime::spawn([](Invocation call, Services services, commands::Task task)
                     -> boost::asio::awaitable<void> {
    Answer answer = co_await task(call.command, call.args, services);
    call.reply(std::move(answer));
  }(std::move(call), services, task));
  return true;
}

}  // namespace murvex
