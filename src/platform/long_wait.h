// Long waits of a thread: a scope around a wait on something outside the
// process's CPU (the disk's flush of the log, a model, a peer, a pause
// before a retry) tells the listener its thread has, if it has one. The
// connection loop listens on the threads that run commands, so a command
// that waits gives its place to another meanwhile (http/connection_loop.h).
//
// Thread safety: each thread has its own listener and its own count of
// open scopes; nothing is shared here.
#pragma once

namespace tavrin::platform {

// Told of the first long wait a thread enters and of its leaving the last.
// Both are called on the waiting thread and may not wait themselves.
class LongWaitListener {
 public:
  virtual void wait_begins() = 0;
  virtual void wait_ends() = 0;

 protected:
  ~LongWaitListener() = default;
};

// Makes `listener` (null: none, the default) this thread's. Requires: no
// LongWait is open on this thread.
void listen_for_long_waits(LongWaitListener* listener);

// Marks a long wait for as long as it lives. Nested scopes count as one
// wait; a scope on a thread without a listener costs a thread-local read.
// Neither copied nor moved: it ends on the thread that began it.
class LongWait {
 public:
  LongWait();
  ~LongWait();
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;
};

}  // namespace tavrin::platform
