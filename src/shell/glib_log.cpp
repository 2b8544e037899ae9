/*
 * Sends each GLib structured log record to the program logger fetched for the record's GLib
 * domain, so GLib, GTK and WebKit messages share the program's output. The writer reads the domain
 * and message fields, keeps one logger per domain under a mutex, and maps GLib's level flags onto
 * logger levels.
 */
#include "shell/glib_log.hpp"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logging.hpp"

namespace murvex::shell {
namespace {

// Any thread: GLib logs from wherever the message is raised.
GLogWriterOutput glib_log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                 gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    // A negative length marks a NUL-terminated value; otherwise the length bounds it.
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(value)
                             : std::string_view(value, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  static std::mutex m;
  // std::less<> lets the string_view domain be looked up without building a string; one is built
  // only for a new entry.
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(m);
    auto it = loggers.find(domain);
    if (it == loggers.end()) {
      it = loggers.emplace(std::string(domain), logging::get(domain)).first;
    }
    logger = it->second;
  }
  // ERROR and CRITICAL map to error, MESSAGE and INFO to info, and DEBUG or anything else to
  // debug.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    logger->error("{}", message);
  } else if (level & G_LOG_LEVEL_WARNING) {
    logger->warn("{}", message);
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    logger->info("{}", message);
  } else {
    logger->debug("{}", message);
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() { g_log_set_writer_func(glib_log_writer, nullptr, nullptr); }

}  // namespace murvex::shell
