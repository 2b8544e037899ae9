#pragma once
// The command table: seventeen names, two answered at once, fifteen run as tasks.

#include <functional>
#include <memory>
#include <string>

#include "app/answer.hpp"
#include "app/app_state.hpp"
#include "app/services.hpp"
#include "base/app_handle.hpp"
#include "json/args.hpp"

namespace murvex {

struct Invocation {
  std::string command;
  json::Value args;
  Reply reply;
};

struct Services {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  Platform platform;
};

// False, with the call dropped unanswered, when the name is not in the table; the shell then
// rejects the call with not_found_text(name).
bool invoke_handler(Invocation call, const Services& services);

std::string not_found_text(std::string_view command);

}  // namespace murvex
