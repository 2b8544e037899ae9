/*
 * Flushes stdout before the message, then _exit(101) skips destructors and atexit handlers.
 */
#include "base/fatal.hpp"

#include <unistd.h>

#include <cstdio>

namespace murvex {

void fatal_stop(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  _exit(101);
}

}  // namespace murvex
