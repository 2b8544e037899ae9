#pragma once

namespace murvex {

// Keeps freed memory in the heap instead of handing every buffer over 128 KiB back to the
// system: chunk, frame and payload buffers are freed and allocated again many times a second,
// and each fresh mapping costs a page fault per 4 KiB.
void tune_allocator();

}  // namespace murvex
