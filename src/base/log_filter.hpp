#pragma once
// The log filter: comma-separated directives `target=level`, `level` or `target`.

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace murvex::logging {

class Filter {
 public:
  // INFO for every target.
  static Filter defaults();
  // Nothing passes.
  static Filter off();
  static Result<Filter> parse(std::string_view text);

  // The most verbose level that passes for `target`; spdlog::level::off when none.
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

}  // namespace murvex::logging
