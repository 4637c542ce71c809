// Process-wide settings of the server: the stop signals, the limit on
// open descriptors and the cores it may run on.
#pragma once

#include <cstddef>

namespace tavrin::platform {

// SIGINT and SIGTERM as a request to stop. install() blocks both in the
// calling thread, and so in every thread it starts later, and starts one
// thread that waits for them: the first marks the stop as requested; a
// second ends the process at once, by that signal's default action.
// A signal sent before install() ends the process as it always would.
//
// Thread safety: all members may be called from any thread.
class StopSignals {
 public:
  // The process's one instance, waiting from the first call on. Requires:
  // the first call comes before any other thread is started.
  static StopSignals& install();

  bool requested() const;
  // Returns once a stop is requested.
  void wait() const;

 private:
  StopSignals() = default;
};

// Raises the soft limit on open descriptors to `wanted` where the hard
// limit allows (to the hard limit otherwise); never lowers it. Returns the
// soft limit in force afterwards.
size_t raise_descriptor_limit(size_t wanted);

// The cores this process may run on (its CPU affinity, which taskset or a
// container narrows), at least 1; all the machine's when that cannot be read.
size_t usable_cores();

}  // namespace tavrin::platform
