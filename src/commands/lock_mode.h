// How a command reaches the database: through the shared connection under
// its lock, or by managing its own storage.
#pragma once

namespace tavrin::commands {

enum class LockMode {
  kConnection,  // runs under the shared connection lock (most commands)
  kNone,        // manages its own storage (settings, early sync)
};

}  // namespace tavrin::commands
