/*
 * Parses comma-separated directives into target–level pairs and answers a module's level from
 * them. Each non-empty part is "target=level", a bare level (stored with an empty target, which
 * covers every name), or a bare target (stored at trace). Any bad part fails the whole parse with
 * that part quoted. level_for picks the longest target that covers the name, and answers off when
 * none does.
 */
#include "base/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace murvex::logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levels are matched case-insensitively, and only these six spellings are accepted; "error" maps
// to err.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  const std::string l = lower(s);
  if (l == "off") return spdlog::level::off;
  if (l == "error") return spdlog::level::err;
  if (l == "warn") return spdlog::level::warn;
  if (l == "info") return spdlog::level::info;
  if (l == "debug") return spdlog::level::debug;
  if (l == "trace") return spdlog::level::trace;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  // An empty target is rejected here, so "=info" fails instead of becoming a catch-all.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// `target` names `name` itself or a module below it.
bool covers(std::string_view target, std::string_view name) {
  if (target.empty()) return true;
  if (name.substr(0, target.size()) != target) return false;
  // A match must end at "::" or at the end of the name: "net::peer" covers "net::peer::tx" but not
  // "net::peers".
  return name.size() == target.size() || name.substr(target.size(), 2) == "::";
}

}  // namespace

Filter Filter::defaults() {
  Filter f;
  f.directives_.push_back({"", spdlog::level::info});
  return f;
}

// With no directives, level_for answers off for every target.
Filter Filter::off() { return Filter{}; }

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view target = trim(part.substr(0, eq));
        const std::string_view level_text = trim(part.substr(eq + 1));
        const auto level = parse_level(level_text);
        // The level is parsed first, but a bad target is reported before a bad level.
        if (!valid_target(target)) {
          return error("invalid target \"" + std::string(target) + "\" in directive \"" +
                       std::string(part) + "\"");
        }
        if (!level) {
          return error("invalid level \"" + std::string(level_text) + "\" in directive \"" +
                       std::string(part) + "\"");
        }
        f.directives_.push_back({std::string(target), *level});
      } else if (const auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), spdlog::level::trace});
      } else {
        return error("invalid directive \"" + std::string(part) + "\"");
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  // The most specific directive wins; among equals, the last one.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Because of >=, a later directive of equal length replaces an earlier one. A named target
    // always beats the empty catch-all, since its length is greater than zero.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

}  // namespace murvex::logging
