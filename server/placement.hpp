#pragma once
// Sockets of sessions per I/O context. A session's two sockets go to one context, so that its
// relays never cross threads, and sessions spread over the contexts by count: a host's frames
// cost its context the reading and checking, the viewer's the writing.

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace murvex::signal {

struct Placement {
  explicit Placement(size_t contexts) : load(contexts, 0) {}
  // The context with the fewest, preferring those named (where sockets already are).
  size_t least_loaded(std::initializer_list<size_t> preferred) const;

  std::mutex mu;
  std::vector<unsigned> load;
};

}  // namespace murvex::signal
