/*
 * Sizes and creates the runtime's two thread pools, each built once on first call, and turns an
 * exception escaping a detached task into a process stop.
 */
#include "runtime/runtime.hpp"

#include <charconv>
#include <exception>
#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include "base/fatal.hpp"

namespace murvex::runtime {

unsigned worker_thread_count(const char* value, unsigned fallback) {
  if (fallback == 0) fallback = 1;
  if (value == nullptr) return fallback;
  unsigned n = 0;
  const char* end = value + std::strlen(value);
  auto r = std::from_chars(value, end, n);
  // Only a parse of the whole string counts: "8" gives 8, while "8x", "-1" or "0" give the
  // fallback.
  if (r.ec != std::errc() || r.ptr != end || n == 0) {
    std::fprintf(stderr, "MURVEX_WORKER_THREADS=\"%s\" is not a positive number; using %u\n", value,
                 fallback);
    return fallback;
  }
  return n;
}

asio::thread_pool& workers() {
  static asio::thread_pool pool(worker_thread_count(std::getenv("MURVEX_WORKER_THREADS"),
                                                    std::thread::hardware_concurrency()));
  return pool;
}

asio::thread_pool& blocking() {
  // Twice the processor count with a floor of four, so 4 processors give 8 threads and an unknown
  // count (0) gives 4.
  static asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

void end_task(std::exception_ptr error) {
  if (!error) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  fatal_stop("A task of the runtime failed: " + what);
}

}  // namespace murvex::runtime
