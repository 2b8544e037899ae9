/*
 * Finds the context with the lowest load; a named one wins ties, since any other must be strictly
 * lower.
 */
#include "server/placement.hpp"

namespace murvex::signal {

size_t Placement::least_loaded(std::initializer_list<size_t> preferred) const {
  size_t best = *preferred.begin();
  for (size_t i : preferred)
    if (load[i] < load[best]) best = i;
  for (size_t i = 0; i < load.size(); ++i)
    if (load[i] < load[best]) best = i;
  return best;
}

}  // namespace murvex::signal
