#pragma once
// The command entry points: each reads its page arguments in the table's order, then runs its body.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "app/invoke_handler.hpp"

namespace murvex::commands {

// Where a platform piece is missing from this build.
inline constexpr std::string_view kNotAvailable = "not available in this build";

using Task = boost::asio::awaitable<Answer> (*)(std::string_view command, const json::Value& args,
                                                const Services& services);

// The two answered at once on the calling thread.
Answer get_device_id(const Services& services);
Answer get_monitors(const Services& services);

// The fifteen run as tasks, or null for a name that is not one of them.
Task find_task(std::string_view command);

// The float-to-i32 conversion of the scroll deltas: clamp, truncate toward zero, NaN gives 0.
int32_t saturate_to_i32(double v);

}  // namespace murvex::commands
