#pragma once
// Processor time of a process or thread as the kernel counts it, for the bench programs that
// measure other processes.

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace murvex::bench {

// User plus system time in seconds from a /proc/<pid>[/task/<tid>]/stat file; 0 when it is gone.
inline double stat_cpu_seconds(const std::string& path) {
  std::ifstream f(path);
  const std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace murvex::bench
