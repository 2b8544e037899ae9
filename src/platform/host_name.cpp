#include "platform/host_name.hpp"

#include <limits.h>
#include <unistd.h>

#include <vector>

namespace murvex::platform {

std::optional<std::string> host_name() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = HOST_NAME_MAX;
  std::vector<char> buf(static_cast<size_t>(max) + 1, '\0');
  if (gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  buf.back() = '\0';
  return std::string(buf.data());
}

}  // namespace murvex::platform
