#pragma once
#include <string_view>

namespace murvex::shell {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "murvex";

// Defines window.__MURVEX_INTERNALS__ at document start: invoke over the message handler with
// reply, and the page-side callback registry that event deliveries run.
std::string_view bridge_script();

// Answers travel to the page as one string: "1" + the value's JSON, or "0" + the error text.
inline constexpr char kOk = '1';
inline constexpr char kFailed = '0';

}  // namespace murvex::shell
