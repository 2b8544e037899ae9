#pragma once
// Plain-text access to the system clipboard, through a platform backend.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace murvex::clipboard {

// The platform's clipboard library. Errors carry the library's display text.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::string> read_text() = 0;
  virtual Result<void> write_text(std::string_view text) = 0;
};

// Failures answer "Clipboard access failed: {}" with the library's text.
Result<std::string> get_clipboard_text(Backend& backend);
Result<void> set_clipboard_text(Backend& backend, std::string_view text);

}  // namespace murvex::clipboard
