#pragma once
#include <memory>

#include "clipboard/clipboard.hpp"

namespace murvex::platform::x11 {

// The CLIPBOARD selection of the display named by DISPLAY, as UTF8_STRING. After a write the
// process keeps serving the text from a thread of its own until another client takes the
// selection. One read or write at a time has the clipboard open, and none keeps its caller
// much longer than a second, however the server or another owner behaves.
std::shared_ptr<clipboard::Backend> make_clipboard_backend();

}  // namespace murvex::platform::x11
