#pragma once
// Runs coroutines on the workers from a test thread, and captures log lines.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/logging.hpp"
#include "runtime/runtime.hpp"

namespace murvex::testing {

inline constexpr auto kTimeout = std::chrono::seconds(30);

// A hung task would leave coroutines pointing at the test's stack; stop the program instead.
template <class F>
void ensure_ready(const F& f) {
  if (f.wait_for(kTimeout) != std::future_status::ready) {
    std::fprintf(stderr, "task did not finish within %lld s\n",
                 static_cast<long long>(kTimeout.count()));
    std::abort();
  }
}

// A task started on the workers. Results travel in an optional because the future needs a
// default-constructible value and Result<T> has none.
template <class T>
class Pending {
 public:
  explicit Pending(std::future<std::optional<T>> f) : f_(std::move(f)) {}
  std::future_status wait_for(std::chrono::milliseconds d) const { return f_.wait_for(d); }
  T get() {
    ensure_ready(f_);
    return std::move(*f_.get());
  }

 private:
  std::future<std::optional<T>> f_;
};

template <>
class Pending<void> {
 public:
  explicit Pending(std::future<void> f) : f_(std::move(f)) {}
  std::future_status wait_for(std::chrono::milliseconds d) const { return f_.wait_for(d); }
  void get() {
    ensure_ready(f_);
    f_.get();
  }

 private:
  std::future<void> f_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
  auto v = co_await std::move(task);
  co_return std::optional<T>(std::move(v));
}

template <class T>
Pending<T> start(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    return Pending<void>(
        boost::asio::co_spawn(runtime::workers(), std::move(task), boost::asio::use_future));
  } else {
    return Pending<T>(
        boost::asio::co_spawn(runtime::workers(), wrap(std::move(task)), boost::asio::use_future));
  }
}

template <class T>
T wait(Pending<T> p) {
  return p.get();
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return wait(start(std::move(task)));
}

// "level target: message" per record.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(spdlog::level::to_string_view(msg.level).data(),
                     spdlog::level::to_string_view(msg.level).size());
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Routes every logger into one sink for the fixture's lifetime.
class LogCapture {
 public:
  explicit LogCapture(std::optional<std::string> filter = std::string("debug"))
      : sink_(std::make_shared<LineSink>()) {
    logging::configure({std::move(filter), false}, sink_);
  }
  ~LogCapture() { logging::configure({std::nullopt, false}); }

  std::vector<std::string> lines() { return sink_->lines(); }

  // The captured lines once `done` holds for them (polled), or whatever is there at the timeout.
  std::vector<std::string> lines_when(
      const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      auto l = lines();
      if (done(l) || std::chrono::steady_clock::now() > deadline) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<std::string> lines_when_count(size_t n) {
    return lines_when([n](const auto& l) { return l.size() >= n; });
  }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace murvex::testing
