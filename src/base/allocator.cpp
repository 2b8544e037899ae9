#include "base/allocator.hpp"

#include <malloc.h>

namespace murvex {

void tune_allocator() {
  // Blocks below 32 MiB come from the heap; up to 64 MiB of free heap is kept for reuse.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace murvex
