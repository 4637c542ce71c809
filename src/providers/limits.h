// Limits every provider applies to what an endpoint sends back.
#pragma once

#include <cstddef>

namespace tavrin::providers {

// Replies of model endpoints and of the proxy controller nest deeper than
// request bodies may (tool arguments inside tool calls inside messages),
// but are still parsed to a bound so a hostile peer cannot exhaust the stack.
inline constexpr size_t kMaxReplyJsonDepth = 512;

}  // namespace tavrin::providers
