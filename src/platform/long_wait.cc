// The thread's listener for long waits and its count of open scopes.
#include "platform/long_wait.h"

#include <cassert>

namespace tavrin::platform {

namespace {

thread_local LongWaitListener* t_listener = nullptr;
thread_local int t_depth = 0;  // LongWait scopes open on this thread

}  // namespace

void listen_for_long_waits(LongWaitListener* listener) {
  assert(t_depth == 0);
  t_listener = listener;
}

LongWait::LongWait() {
  if (t_depth++ == 0 && t_listener != nullptr) t_listener->wait_begins();
}

LongWait::~LongWait() {
  if (--t_depth == 0 && t_listener != nullptr) t_listener->wait_ends();
}

}  // namespace tavrin::platform
