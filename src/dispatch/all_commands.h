// The registry of every area's commands, built once at start-up.
#pragma once

#include <memory>

#include "common/status.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::dispatch {

// Fails when two areas register the same name.
Result<std::unique_ptr<commands::CommandRegistry>> build_registry();

}  // namespace tavrin::dispatch
