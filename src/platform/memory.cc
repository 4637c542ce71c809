// Allocator settings (glibc mallopt).
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace tavrin::platform {

void tune_allocator() {
  // Blocks below 32 MiB come from the arenas, not from a fresh mapping
  // that is unmapped again on free; an arena keeps up to 64 MiB free at
  // its top. Eight arenas bound the memory kept to a few hundred MiB.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 8);
}

void prefer_huge_pages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = 2u << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
  // Advice only: a refusal leaves the buffer as it was.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace tavrin::platform
