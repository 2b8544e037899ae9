#pragma once
// The main thread runs the GTK event loop; everything that touches GTK or WebKit runs there.

#include <functional>

namespace murvex::shell {

// Runs `f` on the main thread: now when already there, else from the event loop.
void on_main(std::function<void()> f);
// Always from the event loop, also on the main thread: for work that must not run inside the
// caller.
void later_on_main(std::function<void()> f);
bool is_main_thread();

}  // namespace murvex::shell
