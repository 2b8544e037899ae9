// murvex-signal: the signaling and relay server two copies of Murvex meet through.

#include <malloc.h>
#include <sched.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "server/options.hpp"
#include "server/server.hpp"

namespace net = boost::asio;
using namespace murvex::signal;

namespace {

// A connection's socket and timers may sit on different contexts, so every context drops what
// it still holds before any of them is destroyed.
class Context : public net::io_context {
 public:
  using net::io_context::io_context;
  void abandon() { shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "murvex-signal: %s\n%s", parsed.error.c_str(), kUsage);
    return 2;
  }
  const Options& options = *parsed.options;

  // Relayed frames are large and short-lived. Keep their memory in the heap for reuse instead of
  // mapping fresh pages for each and returning them after: first touches of new pages cost more
  // than the copy itself, by far so on virtual machines.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  auto log = std::make_shared<spdlog::logger>("murvex::signal",
                                              std::make_shared<spdlog::sinks::stdout_sink_mt>());
  log->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
  log->flush_on(spdlog::level::info);  // lines are few; a reader of the pipe sees each at once

  // Every descriptor the system lets this process have: the soft limit inherited (often 1024)
  // is soon reached by sockets that are opened and left half-open.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    const rlim_t inherited = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
      log->warn("cannot raise the open-file limit from {}", inherited);
  }

  // One context per processor this process may run on (taskset, cgroups), not per processor of
  // the machine: more threads than that only take turns.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (cpu_set_t set; sched_getaffinity(0, sizeof set, &set) == 0)
    threads = std::max(1, CPU_COUNT(&set));
  std::vector<std::unique_ptr<Context>> owned;
  std::vector<net::io_context*> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    owned.push_back(std::make_unique<Context>(1));
    contexts.push_back(owned.back().get());
  }
  net::io_context& io = *contexts.front();  // signals and the acceptor
  Server server(contexts, options, log);
  try {
    const auto bound = server.listen();
    log->info(
        "listening on {}:{} ({} threads, max message {} bytes, max queue {} bytes, {} bytes in "
        "all)",
        bound.address().to_string(), bound.port(), threads, options.max_message_bytes,
        options.max_queue_bytes, options.max_total_queue_bytes);
  } catch (const std::exception& e) {
    log->error("cannot listen on {}:{}: {}", options.host, options.port, e.what());
    return 1;
  }
  server.start();

  // Stop: no new sockets, a close frame to every open one, and at most two seconds for the
  // closing handshakes. The connections left after that go with the server, once every context
  // has dropped what it held.
  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer drain(io);
  const auto deadline_of = [] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(2);
  };
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> wait_drained = [&] {
    if (server.connections() == 0 || std::chrono::steady_clock::now() >= deadline) {
      for (auto* c : contexts) c->stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(20));
    drain.async_wait([&](boost::system::error_code) { wait_drained(); });
  };
  signals.async_wait([&](boost::system::error_code ec, int signo) {
    if (ec) return;
    log->info("signal {}: stopping", signo);
    server.stop();
    deadline = deadline_of();
    wait_drained();
  });

  // Every context runs until the stop, also while it has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> idle;
  for (auto* c : contexts) idle.push_back(net::make_work_guard(*c));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([c = contexts[i]] { c->run(); });
  io.run();
  for (auto& t : pool) t.join();
  idle.clear();
  for (auto& c : owned) c->abandon();
  log->info("stopped");
  return 0;
}
