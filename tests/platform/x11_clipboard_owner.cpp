// Test helper: puts argv[1] on the clipboard, keeps it there until standard input ends, then
// returns from main while still owning it.
#include <cstdio>
#include <iostream>

#include "clipboard/clipboard.hpp"
#include "platform/x11/clipboard_backend.hpp"
#include "platform/x11/connection.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  murvex::platform::x11::install_error_handlers();
  auto backend = murvex::platform::x11::make_clipboard_backend();
  const auto written = murvex::clipboard::set_clipboard_text(*backend, argv[1]);
  if (!written) {
    std::cerr << written.error() << "\n";
    return 1;
  }
  while (std::getchar() != EOF) {
  }
  return 0;
}
