// Allocator settings (glibc mallopt).
#include "platform/memory.h"

#include <malloc.h>

namespace tavrin::platform {

void tune_allocator() {
  // Blocks below 32 MiB come from the arenas, not from a fresh mapping
  // that is unmapped again on free; an arena keeps up to 64 MiB free at
  // its top. Eight arenas bound the memory kept to a few hundred MiB.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 8);
}

}  // namespace tavrin::platform
