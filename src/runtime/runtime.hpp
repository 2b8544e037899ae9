#pragma once
// The task runtime: a worker pool for command tasks and network tasks, created on first use,
// and a second pool for blocking file work.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <utility>

namespace murvex::runtime {

namespace asio = boost::asio;
using Executor = asio::thread_pool::executor_type;

// One thread per processor, or MURVEX_WORKER_THREADS when it holds a positive number.
asio::thread_pool& workers();
asio::thread_pool& blocking();

// The number of worker threads MURVEX_WORKER_THREADS asks for, or `fallback`.
unsigned worker_thread_count(const char* value, unsigned fallback);

// Ends a detached task. An exception that escapes one has nobody left to answer it, so it
// is a failure of the runtime itself and stops the process.
void end_task(std::exception_ptr error);

// Runs `task` on the workers; nobody keeps a handle to it.
inline void spawn(asio::awaitable<void> task) {
  asio::co_spawn(workers(), std::move(task), end_task);
}

}  // namespace murvex::runtime
