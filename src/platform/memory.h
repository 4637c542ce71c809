// Process-wide allocator settings for a server that builds large replies.
#pragma once

namespace tavrin::platform {

// Keeps freed memory of up to a few tens of megabytes in the allocator
// instead of handing it back to the system after every request: on some
// machines touching fresh pages costs more than building a large reply.
// Threads share a few arenas, which bounds what is kept. Call once, before
// threads start.
void tune_allocator();

}  // namespace tavrin::platform
