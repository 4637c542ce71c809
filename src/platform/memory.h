// Process-wide allocator settings for a server that builds large replies.
#pragma once

#include <cstddef>

namespace tavrin::platform {

// Keeps freed memory of up to a few tens of megabytes in the allocator
// instead of handing it back to the system after every request: on some
// machines touching fresh pages costs more than building a large reply.
// Threads share a few arenas, which bounds what is kept. Call once, before
// threads start.
void tune_allocator();

// Asks the system to back the whole huge pages inside a large buffer not
// yet written with huge pages where it offers them: writing a reply of
// tens of megabytes into fresh small pages costs one fault per 4 KiB.
// Does nothing where huge pages are not offered, and below their size.
void prefer_huge_pages(void* data, size_t size);

// Hands the free memory of every arena back to the system. Large passes run
// on whichever thread took their request, each thread on an arena of its
// own choosing, and an arena keeps what it once held: a few such passes in
// turn would keep the sum of their peaks instead of the largest. Costs a
// walk of the free lists; call after a pass that freed tens of megabytes.
void release_free_memory();

}  // namespace tavrin::platform
