// The installed AI behaviour runner.
#include "services/ai_behaviors/ai_behavior_runner.h"

#include <atomic>

namespace tavrin::ai_behaviors {

namespace {

// Keeps one process-wide runner pointer, null until installed; the release store pairs with the
// acquire load, so a thread that reads the pointer also sees the runner's earlier set-up.
std::atomic<AiBehaviorRunner*>& runner_slot() {
  static std::atomic<AiBehaviorRunner*> slot{nullptr};  // trivially destructible
  return slot;
}

}  // namespace

void install_ai_behavior_runner(AiBehaviorRunner* runner) {
  runner_slot().store(runner, std::memory_order_release);
}

AiBehaviorRunner* installed_ai_behavior_runner() {
  return runner_slot().load(std::memory_order_acquire);
}

}  // namespace tavrin::ai_behaviors
