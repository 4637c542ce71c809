// The registry of every area's commands, built once at start-up.
#pragma once

#include <memory>

#include "common/status.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::agent {
struct AiTaskState;
}

namespace tavrin::dispatch {

// Fails when two areas register the same name. The AI task commands share
// `ai_tasks` (a fresh one when none is given) with whatever else starts AI
// tasks.
Result<std::unique_ptr<commands::CommandRegistry>> build_registry(
    std::shared_ptr<agent::AiTaskState> ai_tasks = nullptr);

}  // namespace tavrin::dispatch
