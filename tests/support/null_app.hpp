#pragma once
// An application handle with no window that drops every event.

#include <memory>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"

namespace murvex::testing {

class NullApp final : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::shared_ptr<Window> main_window() override { return nullptr; }
};

}  // namespace murvex::testing
