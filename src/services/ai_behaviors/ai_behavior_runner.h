// The seam through which an AI behaviour run reaches a model. The agent
// layer implements AiBehaviorRunner and installs it once at start-up; until
// then every run fails with kNoModelRunner and writes nothing.
#pragma once

#include "common/status.h"
#include "services/ai_behaviors/ai_behaviors.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::ai_behaviors {

// Records and starts one prepared run: the conversation (created when
// missing), the rendered prompt as its next user message and the run row,
// all in one transaction, and the model work handed to a task of its own.
//
// Requires: called on the caller's connection while the caller holds it;
// the runner may not do network I/O there (a model call must not stall the
// workspace). On failure it keeps nothing it wrote.
class AiBehaviorRunner {
 public:
  virtual ~AiBehaviorRunner() = default;
  virtual Result<AiBehaviorRun> run(db::Database& db, const AiBehaviorRunRequest& request) = 0;
};

// Installs the runner (not owned: it must outlive every run; null removes
// it). Installed at start-up before the first command; safe to read from
// any thread.
void install_ai_behavior_runner(AiBehaviorRunner* runner);
AiBehaviorRunner* installed_ai_behavior_runner();

}  // namespace tavrin::ai_behaviors
