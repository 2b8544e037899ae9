/*
 * Routes log output through one shared registry of per-target spdlog loggers that all write to a
 * single sink. That sink is either a LineSink printing formatted lines to standard output or a
 * sink passed to configure. install reads MURVEX_LOG and NO_COLOR and hands them to configure,
 * which parses the filter, swaps the registry's filter and sink, and re-levels every logger
 * already created. get creates loggers on demand with the current sink and the level the filter
 * gives their target. The registry's mutex guards its filter, sink and logger map, so configure
 * and get may run on any thread.
 */
#include "base/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "base/fatal.hpp"
#include "base/log_filter.hpp"
#include "base/utf8.hpp"

namespace murvex::logging {
namespace {

constexpr const char* kVariable = "MURVEX_LOG";

// The names are padded to five characters so that messages line up. Critical shares ERROR with
// err, and any other level, such as off, prints nothing.
const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "";
  }
}

// Every level not listed, err and critical included, takes the default branch's colour.
const char* level_color(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// "2026-12-15T13:30:01.123456Z  INFO murvex::network: message", to standard output.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(bool color) : color_(color) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Splits the time into whole seconds and the leftover microseconds: 1.123456 s since the epoch
    // gives secs 1 and micros 123456, printed as ".123456".
    const auto t = msg.time.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // Breaks the time down in UTC, which is why the stamp ends in Z.
    gmtime_r(&tt, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(micros));
    std::string line;
    line.reserve(64 + msg.payload.size());
    if (color_) {
      line += "\x1b[2m";
      line += stamp;
      line += "\x1b[0m ";
      line += level_color(msg.level);
      line += level_name(msg.level);
      line += "\x1b[0m \x1b[2m";
      line.append(msg.logger_name.data(), msg.logger_name.size());
      line += ":\x1b[0m ";
    } else {
      line += stamp;
      line += ' ';
      line += level_name(msg.level);
      line += ' ';
      line.append(msg.logger_name.data(), msg.logger_name.size());
      line += ": ";
    }
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    // The line is built whole and written with one call under the sink's mutex, then flushed, so
    // nothing stays buffered if the process ends.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  bool color_;
};

struct Registry {
  std::mutex mutex;
  Filter filter = Filter::defaults();
  spdlog::sink_ptr sink = std::make_shared<LineSink>(true);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the whole run; loggers may log during exit
  return *r;
}

// Set by install through exchange, so a second install sees true and stops.
std::atomic<bool> installed{false};

}  // namespace

void configure(const Settings& settings, spdlog::sink_ptr sink) {
  // An absent variable or one that is not UTF-8 keeps INFO for every target. Text that fails to
  // parse turns all logging off.
  Filter filter = Filter::defaults();
  if (settings.filter) {
    if (!is_valid_utf8(*settings.filter)) {
      std::fprintf(stderr, "%s is not valid UTF-8; logging at the default level INFO\n", kVariable);
    } else if (auto parsed = Filter::parse(*settings.filter)) {
      filter = std::move(parsed).value();
    } else {
      std::fprintf(stderr, "%s=\"%s\" is not a valid log filter (%s); logging is off\n", kVariable,
                   lossy_utf8(*settings.filter).c_str(), parsed.error().c_str());
      filter = Filter::off();
    }
    std::fflush(stderr);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = std::move(filter);
  r.sink = sink ? std::move(sink) : std::make_shared<LineSink>(settings.color);
  // Loggers handed out before this call are updated in place, so callers holding them pick up the
  // new sink and level.
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = {r.sink};
    logger->set_level(r.filter.level_for(name));
  }
}

void install() {
  if (installed.exchange(true)) fatal_stop("Unable to install global subscriber");
  Settings s;
  if (const char* v = std::getenv(kVariable)) s.filter = std::string(v);
  const char* no_color = std::getenv("NO_COLOR");
  // Only a non-empty NO_COLOR turns colour off; an empty value keeps it on.
  s.color = !(no_color && *no_color);
  configure(s);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Looking up with a string_view works because the map's std::less<> comparator is transparent.
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.filter.level_for(target));
  // Every level is at or above trace, so each message is flushed as soon as it is logged.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace murvex::logging
