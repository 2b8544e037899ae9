#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <thread>

namespace murvex::shell {
namespace {

// The first caller is the main thread: the shell asks before anything else runs.
const std::thread::id& main_thread_id() {
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}

gboolean run_function(gpointer data) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  (*f)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

void later_on_main(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(f)),
                  nullptr);
}

void on_main(std::function<void()> f) {
  if (is_main_thread()) {
    f();
    return;
  }
  later_on_main(std::move(f));
}

}  // namespace murvex::shell
